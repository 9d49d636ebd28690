import QtQuick
import QtQuick.Controls
import Glintra

// A checkbox for one Boolean setting, with an explanation under it; the owner binds
// `checked` to the setting and stores what `toggled` reports.
Column {
    id: option

    property bool checked
    signal toggled(bool checked)
    property alias label: box.text
    property alias explanation: note.text
    property alias explanationFormat: note.textFormat

    spacing: 4

    CheckBox {
        id: box
        objectName: "checkbox:" + text
        padding: 0
        font.pixelSize: 13
        checked: option.checked
        onToggled: option.toggled(checked)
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
