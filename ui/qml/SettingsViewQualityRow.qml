import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Glintra

// One per-format quality: label and percentage, a slider in steps of 0.05, and a note.
Column {
    id: row

    property alias label: title.text
    property alias key: setting.key

    objectName: "quality:" + key
    spacing: 8

    QualitySetting { id: setting }

    RowLayout {
        width: row.width

        Label {
            id: title
            font.pixelSize: 13
            font.weight: Font.Medium
        }
        Item { Layout.fillWidth: true }
        Label {
            objectName: "percent"
            text: setting.percentText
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
        value: setting.value
        onMoved: setting.setFromSlider(value)
    }

    Label {
        text: "100% = lossless compression"
        font.pixelSize: 11
        color: palette.placeholderText
    }
}
