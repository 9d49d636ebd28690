import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Glintra

// One main window: the application menu and the window's content, drawn from its
// ContentView state.
ApplicationWindow {
    id: window

    readonly property alias contentView: contentView
    readonly property alias fileDialog: fileDialog

    width: 650
    height: 650
    minimumWidth: 400
    minimumHeight: 400
    color: "white"
    title: "Glintra"
    palette.window: "white"

    menuBar: MenuBar {
        Menu {
            title: qsTr("&Glintra")
            Action {
                text: "About Glintra"
                onTriggered: ApplicationCommands.showAbout()
            }
            Action {
                text: "Settings…"
                shortcut: "Ctrl+,"
                onTriggered: ApplicationCommands.openSettings()
            }
            MenuSeparator {}
            Action {
                text: "Quit"
                shortcut: "Ctrl+Q" // StandardKey.Quit is empty under some platform themes
                onTriggered: Qt.quit()
            }
        }
    }

    ContentView {
        id: contentView
        onFilePickerRequested: fileDialog.open()
    }

    onVisibleChanged: visible ? contentView.appeared() : contentView.disappeared()
    Component.onCompleted: if (visible) contentView.appeared()
    Component.onDestruction: if (visible) contentView.disappeared()

    FileDialog {
        id: fileDialog
        title: "Select Images"
        fileMode: FileDialog.OpenFiles
        nameFilters: [
            "Images (*.png *.jpg *.jpeg *.jpe *.gif *.bmp *.tif *.tiff *.heic *.heif *.avif *.webp *.jxl *.jp2)",
            "PNG (*.png)",
            "JPEG (*.jpg *.jpeg *.jpe)",
            "GIF (*.gif)",
            "BMP (*.bmp)",
            "TIFF (*.tif *.tiff)",
            "HEIC (*.heic)",
            "HEIF (*.heif)",
            "WebP (*.webp)"
        ]
        onAccepted: contentView.handleFilePickerResult(true, selectedFiles)
        onRejected: contentView.handleFilePickerResult(false, [])
    }

    DropArea {
        id: contentArea
        objectName: "contentArea"
        anchors.fill: parent
        anchors.margins: 20
        keys: ["text/uri-list"]

        // Only drags that carry files are taken (not links from a web page), and only while a
        // drop would be: otherwise the drag shows as refused and the eye stays at rest.
        onEntered: drag => {
            const carriesFiles = drag.hasUrls && drag.urls.some(url => url.toString().startsWith("file:"))
            drag.accepted = carriesFiles && contentView.acceptsDrops
            contentView.isDragOver = drag.accepted
        }
        onExited: contentView.isDragOver = false
        onDropped: drop => {
            contentView.isDragOver = false
            drop.accepted = contentView.dropAction(drop.urls)
        }

        ColumnLayout {
            id: mainColumn
            anchors.fill: parent
            spacing: 20

            Item { Layout.fillHeight: true; visible: contentView.isWelcomeState }

            Item {
                Layout.preferredHeight: contentView.isWelcomeState ? contentArea.height / 4 : 0
                Behavior on Layout.preferredHeight { SpringNumberAnimation {} }
            }

            Eye {
                id: eyeButton
                objectName: "eyeButton"
                Layout.alignment: Qt.AlignHCenter
                modelLoaded: contentView.isModelLoaded
                fadedIn: contentView.isFadedIn
                dragOver: contentView.isDragOver
                processingQueue: contentView.isProcessingQueue
                regeneratingId: contentView.regeneratingId
                onClicked: contentView.openFilePicker()
            }

            StatusLine {
                Layout.alignment: Qt.AlignHCenter
                text: contentView.statusLine
                shown: contentView.isStatusLineShown
                count: contentView.currentlyProcessing
                font.pixelSize: 14
                color: Qt.rgba(0, 0, 0, 0.5)
            }

            Item {
                Layout.preferredHeight: contentView.isWelcomeState ? contentArea.height / 4 : 15
                Behavior on Layout.preferredHeight { SpringNumberAnimation {} }
            }

            ImageList {
                objectName: "imageList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                contentView: contentView
                visible: !contentView.isWelcomeState
            }

            Item { Layout.fillHeight: true; visible: contentView.isWelcomeState }
        }

        WelcomeOverlay {
            objectName: "welcomeOverlay"
            anchors.fill: parent
            present: contentView.isWelcomeState
            showLoadingText: contentView.showLoadingText
            loadingText: contentView.loadingText
            showWelcomeText: contentView.showWelcomeText
        }
    }
}
