import QtQuick
import QtQuick.Controls

// One tab: its symbol over its label, on a faint rounded backdrop while selected.
AbstractButton {
    id: tab

    property string title
    property string symbol
    property bool selected: false

    objectName: "tab:" + title
    topPadding: 12
    bottomPadding: 12
    leftPadding: 8
    rightPadding: 8
    focusPolicy: Qt.TabFocus

    readonly property color tint: selected ? palette.windowText : palette.placeholderText

    background: Rectangle {
        radius: 6
        color: tab.selected ? Qt.rgba(0, 0, 0, 0.05) : "transparent"
    }

    contentItem: Column {
        spacing: 6

        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 22
            height: 22
            sourceSize: Qt.size(44, 44)
            source: "image://tinted/" + tab.symbol + "/" + tab.tint.toString().substring(1)
            opacity: tab.tint.a
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: tab.title
            font.pixelSize: 11
            font.weight: Font.Medium
            color: tab.tint
        }
    }
}
