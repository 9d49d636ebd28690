import QtQuick
import QtQuick.Controls
import Glintra

// The Image Compression page: compression with its five qualities, resizing with its two sizes.
SettingsViewPage {
    id: page

    title: "Image Compression"

    SettingsViewCheckboxOption {
        width: page.width
        spacing: 8
        key: "enableImageCompression"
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
                model: [
                    { label: "JPEG Quality", key: "jpegQuality" },
                    { label: "PNG Quality", key: "pngQuality" },
                    { label: "GIF Quality", key: "gifQuality" },
                    { label: "HEIF Quality", key: "heifQuality" },
                    { label: "WebP Quality", key: "webpQuality" }
                ]
                delegate: SettingsViewQualityRow {
                    required property var modelData
                    width: page.width
                    label: modelData.label
                    key: modelData.key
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
            key: "enableImageResize"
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
                    key: "maxImageWidth"
                }
                SettingsViewSizeRow {
                    width: page.width
                    label: "Maximum Height"
                    fieldTitle: "Height"
                    key: "maxImageHeight"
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
