import QtQuick
import QtQuick.Controls

// The window's rows, newest first, in a scrolling area; a placeholder while there are none.
Item {
    id: list

    required property var contentView

    // Comes in from the bottom edge as the welcome state ends, with the window's spring.
    opacity: visible ? 1 : 0
    Behavior on opacity { SpringNumberAnimation {} }
    transform: Translate {
        y: list.visible ? 0 : list.height
        Behavior on y { SpringNumberAnimation {} }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        contentWidth: availableWidth

        Rectangle {
            objectName: "placeholder"
            visible: rows.count === 0
            width: scroll.availableWidth
            height: placeholderText.implicitHeight + 16
            radius: 8
            color: "white"
            Label {
                id: placeholderText
                x: 16
                y: 8
                width: parent.width - 32
                text: "Drop in images or click the eye to begin"
                font.pixelSize: 13
                color: Qt.rgba(0, 0, 0, 0.85)
            }
        }

        Column {
            id: column
            width: scroll.availableWidth - 8
            spacing: 4

            Repeater {
                id: rows
                objectName: "rows"
                model: list.contentView.processedImages
                delegate: ImageRow {
                    width: column.width
                    contentView: list.contentView
                }
            }
        }
    }
}
