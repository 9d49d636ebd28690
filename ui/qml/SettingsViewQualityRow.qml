import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Glintra

// One per-format quality: label and percentage, a slider in steps of 0.05, and a note.
Column {
    id: row

    required property QualitySetting setting

    objectName: "quality:" + setting.label
    spacing: 8

    RowLayout {
        width: row.width

        Label {
            text: row.setting.label
            font.pixelSize: 13
            font.weight: Font.Medium
        }
        Item { Layout.fillWidth: true }
        Label {
            objectName: "percent"
            text: row.setting.percentText
            font.pixelSize: 11
            font.weight: Font.Medium
            color: palette.placeholderText
        }
    }

    Slider {
        objectName: "slider"
        width: row.width
        padding: 0
        from: 0.1
        to: 1.0
        stepSize: 0.05
        snapMode: Slider.SnapAlways
        value: row.setting.value
        onMoved: row.setting.setFromSlider(value)
    }

    Label {
        text: "100% = lossless compression"
        font.pixelSize: 11
        color: palette.placeholderText
    }
}
