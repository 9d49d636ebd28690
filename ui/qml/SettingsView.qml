import QtQuick
import QtQuick.Controls
import Glintra

// The content of the settings window: the tab bar, a divider and the page of the selected tab.
Pane {
    id: view

    readonly property alias model: settingsModel
    readonly property alias scrollView: scroll

    padding: 0

    SettingsViewModel {
        id: settingsModel
        // Each page opens at its top, whatever the last page was scrolled to.
        onSelectedSectionChanged: scroll.contentItem.contentY = 0
    }

    Column {
        anchors.fill: parent
        spacing: 0

        Pane {
            id: tabBar
            width: parent.width
            leftPadding: 16
            rightPadding: 16
            topPadding: 12
            bottomPadding: 12
            background: Rectangle { color: view.palette.window }

            Row {
                id: tabRow
                width: tabBar.availableWidth
                spacing: 0

                Repeater {
                    model: settingsModel.sections
                    delegate: SettingsViewTab {
                        required property settingsTab modelData
                        width: tabRow.width / settingsModel.sections.length
                        title: modelData.title
                        symbol: modelData.symbol
                        selected: settingsModel.selectedSection === modelData.title
                        onClicked: settingsModel.selectedSection = modelData.title
                    }
                }
            }
        }

        SettingsViewDivider { width: parent.width }

        ScrollView {
            id: scroll
            width: parent.width
            height: parent.height - tabBar.height - 1
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            background: Rectangle { color: view.palette.window }

            Column {
                width: scroll.availableWidth
                spacing: 24
                leftPadding: 32
                rightPadding: 32
                topPadding: 24
                bottomPadding: 24

                Loader {
                    id: page
                    objectName: "settingsPage"
                    width: parent.width - parent.leftPadding - parent.rightPadding
                    sourceComponent: settingsModel.selectedSection === "File Renaming" ? fileRenaming
                                   : settingsModel.selectedSection === "Image Compression" ? imageCompression
                                   : imageDescription
                }
            }
        }
    }

    Component {
        id: imageDescription
        SettingsViewImageDescription { viewModel: settingsModel }
    }
    Component {
        id: fileRenaming
        SettingsViewFileRenaming {}
    }
    Component {
        id: imageCompression
        SettingsViewImageCompression { viewModel: settingsModel }
    }
}
