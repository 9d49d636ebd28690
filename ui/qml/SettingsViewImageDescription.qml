import QtQuick
import QtQuick.Controls
import Glintra

// The Image Description page: clipboard option, model mode, description length.
SettingsViewPage {
    id: page

    required property SettingsViewModel viewModel

    title: "Image Description"

    SettingsViewCheckboxOption {
        width: page.width
        checked: Settings.copyDescriptionToClipboard
        onToggled: (checked) => Settings.copyDescriptionToClipboard = checked
        label: "Automatically copy description to clipboard"
        explanation: "Only applies to single images, not batch processing"
    }

    SettingsViewDivider { width: page.width }

    Column {
        width: page.width
        spacing: 12

        Label {
            text: "Description Mode"
            font.pixelSize: 13
            font.weight: Font.Medium
        }
        SettingsViewRadioList {
            width: parent.width
            onChosen: (value) => Settings.selectedModelMode = value
            options: page.viewModel.modelModeOptions
            shownValue: page.viewModel.shownModelMode
        }
        Label {
            objectName: "ramRecommendation"
            topPadding: 4
            text: page.viewModel.ramRecommendation()
            font.pixelSize: 11
            font.italic: true
            color: palette.placeholderText
        }
    }

    SettingsViewDivider { width: page.width }

    Column {
        width: page.width
        spacing: 12

        Label {
            text: "Description Length"
            font.pixelSize: 13
            font.weight: Font.Medium
        }
        SettingsViewRadioList {
            width: parent.width
            onChosen: (value) => Settings.descriptionLength = value
            options: page.viewModel.descriptionLengthOptions
            shownValue: page.viewModel.shownDescriptionLength
        }
    }
}
