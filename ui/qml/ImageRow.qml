import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Glintra

// One row: the thumbnail, the text of its state and, once described, its two buttons.
Column {
    id: row

    // Goes before its rows when the window closes, hence the "?." below.
    required property ContentView contentView
    required property string rowId
    required property url thumbnailSource
    required property string description
    required property string errorMessage
    required property bool hasErrorMessage
    required property bool isProcessing
    required property string renamedFilename
    required property bool hasRenamedFilename
    required property string optimizationLine
    required property bool hasOptimizationInfo

    readonly property color accent: "#007aff"
    // A row whose describing again failed keeps its description beside the failure.
    readonly property bool showsDescription: !isProcessing && (!hasErrorMessage || description !== "")
    readonly property bool offersButtons: description !== ""

    spacing: 0

    Rectangle {
        width: parent.width
        // A hairline: half a point at 0.4 drawn as one pixel at half that strength.
        height: 1
        color: Qt.rgba(0.5, 0.5, 0.5, 0.2)
    }

    Rectangle {
        width: parent.width
        height: card.implicitHeight + 16
        radius: 8
        color: "white"

        RowLayout {
            id: card
            y: 10
            width: parent.width
            spacing: 12

            AbstractButton {
                objectName: "thumbnailButton"
                implicitWidth: 50
                implicitHeight: 50
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.delay: 800
                ToolTip.text: "Click to view full size"
                onClicked: row.contentView.openFullSize(row.rowId)
                contentItem: Item {
                    clip: true
                    Image {
                        anchors.fill: parent
                        source: row.thumbnailSource
                        fillMode: Image.PreserveAspectCrop
                        sourceSize: Qt.size(50, 50)
                        cache: false
                    }
                    // Rounds the corners by painting the card's white over them.
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: -6
                        radius: 12
                        color: "transparent"
                        border.width: 6
                        border.color: "white"
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4

                Label {
                    objectName: "processingText"
                    visible: row.isProcessing
                    Layout.fillWidth: true
                    text: "Processing image..."
                    font.pixelSize: 13
                    color: "gray"
                }
                TextEdit {
                    objectName: "errorText"
                    visible: !row.isProcessing && row.hasErrorMessage
                    Layout.fillWidth: true
                    text: row.errorMessage
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: 13
                    color: "red"
                }
                TextEdit {
                    objectName: "descriptionText"
                    visible: row.showsDescription
                    Layout.fillWidth: true
                    text: row.description
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: 13
                    font.bold: true
                    color: Qt.rgba(0, 0, 0, 0.9)
                }
                Label {
                    objectName: "renameText"
                    visible: row.showsDescription && row.hasRenamedFilename
                    Layout.fillWidth: true
                    text: "File renamed to: " + row.renamedFilename
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    font.italic: true
                    color: "gray"
                }
                Label {
                    objectName: "optimizationText"
                    visible: row.showsDescription && row.hasOptimizationInfo
                    Layout.fillWidth: true
                    text: row.optimizationLine
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    font.italic: true
                    color: "gray"
                }
            }

            RowLayout {
                visible: row.offersButtons
                spacing: 12

                SymbolButton {
                    objectName: "regenerateButton"
                    Layout.preferredWidth: 16
                    symbolOffsetY: -1
                    symbol: row.contentView?.regeneratingId === row.rowId ? "checkmark" : "goforward"
                    symbolColor: row.contentView?.hoveredGoForwardButtonId === row.rowId ? row.accent : "gray"
                    help: "Regenerate description"
                    enabled: !row.isProcessing && !row.contentView?.isProcessingQueue
                    onHoveredChanged: row.contentView.goForwardButtonHovered(row.rowId, hovered)
                    onClicked: row.contentView.regenerateDescription(row.rowId)
                }
                SymbolButton {
                    objectName: "copyButton"
                    Layout.preferredWidth: 17
                    symbol: row.contentView?.justCopiedId === row.rowId ? "checkmark" : "rectangle.on.rectangle"
                    symbolColor: row.contentView?.hoveredCopyButtonId === row.rowId ? row.accent : "gray"
                    help: "Copy description to clipboard"
                    onHoveredChanged: row.contentView.copyButtonHovered(row.rowId, hovered)
                    onClicked: row.contentView.copyToClipboard(row.description, row.rowId)
                }
            }
        }
    }
}
