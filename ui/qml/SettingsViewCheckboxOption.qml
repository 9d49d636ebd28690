import QtQuick
import QtQuick.Controls
import Glintra

// A checkbox bound to a Boolean key, with an explanation under it.
Column {
    id: option

    property string key
    property alias label: box.text
    property alias explanation: note.text
    property alias explanationFormat: note.textFormat

    spacing: 4

    CheckBox {
        id: box
        objectName: "checkbox:" + option.key
        padding: 0
        font.pixelSize: 13
        checked: Settings[option.key]
        onToggled: Settings[option.key] = checked
    }

    Label {
        id: note
        width: option.width
        leftPadding: 20
        wrapMode: Text.WordWrap
        font.pixelSize: 11
        color: palette.placeholderText
    }
}
