import QtQuick
import QtQuick.Controls
import Glintra

// The window's rows, newest first, in a scrolling list; a placeholder while there are none.
Item {
    id: list

    required property ContentView contentView

    // Comes in from the bottom edge as the welcome state ends, with the window's spring.
    opacity: visible ? 1 : 0
    Behavior on opacity { SpringNumberAnimation {} }
    transform: Translate {
        y: list.visible ? 0 : list.height
        Behavior on y { SpringNumberAnimation {} }
    }

    Rectangle {
        objectName: "placeholder"
        visible: rows.count === 0
        x: 20
        width: list.width - 40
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

    ListView {
        id: rows
        objectName: "rows"
        x: 20
        width: list.width - 40
        // Never empty, even before the window has laid the list out: a row that
        // arrives as the list first shows still gets its entrance.
        height: Math.max(1, list.height)
        clip: true
        spacing: 4
        boundsBehavior: Flickable.StopAtBounds
        // Every row stays built, also far out of sight: its text selection and
        // thumbnail outlive scrolling.
        cacheBuffer: 1 << 24
        model: list.contentView.processedImages
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }

        delegate: ImageRow {
            width: rows.width - 8
            contentView: list.contentView
        }

        // A new row fades in and moves in from the top edge; the rows below make room.
        add: Transition {
            id: entering
            EaseInOutAnimation { property: "opacity"; from: 0; to: 1; duration: 300 }
            EaseInOutAnimation {
                property: "y"
                from: entering.ViewTransition.destination.y - entering.ViewTransition.item.height
                duration: 300
            }
        }
        // A row replaced after a rename fades out and moves out to the top edge while
        // its successor comes in at its place.
        remove: Transition {
            id: leaving
            EaseInOutAnimation { property: "opacity"; to: 0; duration: 300 }
            EaseInOutAnimation {
                property: "y"
                to: leaving.ViewTransition.item.y - leaving.ViewTransition.item.height
                duration: 300
            }
        }
        // A row still coming in when the next arrives finishes its fade here.
        displaced: Transition {
            EaseInOutAnimation { property: "y"; duration: 300 }
            EaseInOutAnimation { property: "opacity"; to: 1; duration: 300 }
        }
    }
}
