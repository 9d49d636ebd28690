import QtQuick
import QtQuick.Controls
import Glintra

// The Image Compression page: compression with its five qualities, resizing with its two sizes.
SettingsViewPage {
    id: page

    required property SettingsViewModel viewModel

    title: "Image Compression"

    SettingsViewCheckboxOption {
        width: page.width
        spacing: 8
        checked: Settings.enableImageCompression
        onToggled: (checked) => Settings.enableImageCompression = checked
        label: "Enable image compression"
        explanationFormat: Text.StyledText
        explanation: "<b>Warning:</b> Images will be replaced with compressed versions. This cannot be undone. Back up important files before enabling."
    }

    Loader {
        objectName: "qualityRows"
        width: page.width
        active: Settings.enableImageCompression
        visible: active
        sourceComponent: Column {
            spacing: 16

            Repeater {
                model: page.viewModel.qualitySettings
                delegate: SettingsViewQualityRow {
                    required property QualitySetting modelData
                    width: page.width
                    setting: modelData
                }
            }
        }
    }

    SettingsViewDivider { width: page.width }

    Column {
        width: page.width
        spacing: 16

        SettingsViewCheckboxOption {
            width: page.width
            spacing: 8
            checked: Settings.enableImageResize
            onToggled: (checked) => Settings.enableImageResize = checked
            label: "Enable image resize"
            explanationFormat: Text.StyledText
            explanation: "<b>Warning:</b> Images will be resized and replaced. This cannot be undone. Back up important files before enabling."
        }

        Loader {
            objectName: "sizeRows"
            width: page.width
            active: Settings.enableImageResize
            visible: active
            sourceComponent: Column {
                spacing: 16

                SettingsViewSizeRow {
                    width: page.width
                    label: "Maximum Width"
                    fieldTitle: "Width"
                    dimension: ImageSizeSetting.Width
                }
                SettingsViewSizeRow {
                    width: page.width
                    label: "Maximum Height"
                    fieldTitle: "Height"
                    dimension: ImageSizeSetting.Height
                }
                Label {
                    width: page.width
                    wrapMode: Text.WordWrap
                    text: "Aspect ratio is always preserved. Images smaller than these dimensions will not be upscaled."
                    font.pixelSize: 11
                    color: palette.placeholderText
                }
            }
        }
    }
}
