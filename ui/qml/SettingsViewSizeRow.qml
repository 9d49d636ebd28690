import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Glintra

// One maximum size: label, a number field in the user's locale with "px", and a slider.
Column {
    id: row

    property alias label: title.text
    property alias fieldTitle: field.placeholderText
    property alias dimension: setting.dimension

    objectName: "size:" + label
    spacing: 8

    ImageSizeSetting { id: setting }

    // What was typed counts once the field is left in any way: Enter or Tab, a click
    // elsewhere, or the window closing or going away.
    function commit() {
        setting.submitText(field.text)
    }
    Connections {
        target: row.Window.window
        function onClosing() { row.commit() }
        function onVisibleChanged() { if (!row.Window.window.visible) row.commit() }
    }
    Component.onDestruction: commit()

    RowLayout {
        width: row.width

        Label {
            id: title
            font.pixelSize: 13
            font.weight: Font.Medium
        }
        Item { Layout.fillWidth: true }
        TextField {
            id: field
            objectName: "field"
            Layout.preferredWidth: 80
            font.pixelSize: 13
            horizontalAlignment: TextInput.AlignRight
            text: setting.text
            onEditingFinished: row.commit()
            onActiveFocusChanged: if (!activeFocus) row.commit()
        }
        Label {
            text: "px"
            font.pixelSize: 11
            color: palette.placeholderText
        }
    }

    Slider {
        objectName: "slider"
        width: row.width
        padding: 0
        from: 100
        to: 5000
        stepSize: 1
        value: setting.value
        onMoved: setting.setFromSlider(value)
    }
}
