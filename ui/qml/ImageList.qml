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

        // The list always places every row at once, so rows cannot end up on top of one
        // another; the motion is drawn on top of that place. A row's `shift` is how far it is
        // drawn from its place, and it always eases back to 0.
        delegate: ImageRow {
            id: shown

            property real shift: 0
            property bool isLeaving: false
            // Where the list put the row last, once it has been placed for the first time.
            property real placedY: NaN

            width: rows.width - 8
            contentView: list.contentView
            transform: Translate { y: shown.shift }

            function settle() {
                toPlace.stop()
                toPlace.from = shift
                toPlace.start()
            }

            EaseInOutAnimation {
                id: toPlace
                target: shown
                property: "shift"
                to: 0
                duration: 300
            }
            EaseInOutAnimation {
                id: fadeIn
                target: shown
                property: "opacity"
                to: 1
                duration: 300
            }

            // The rows below a row that came in or grew make room: each is drawn at its old
            // place and eases to its new one.
            onYChanged: {
                if (isNaN(placedY))
                    return
                shift += placedY - y
                placedY = y
                settle()
            }
            // The list places a row as it makes it; moves from then on are drawn.
            Component.onCompleted: Qt.callLater(() => placedY = y)
            // A new row fades in and moves in from the top edge.
            ListView.onAdd: {
                opacity = 0
                fadeIn.restart()
                shift = -height
                settle()
            }
            // A row replaced after a rename fades out and moves out to the top edge while its
            // successor comes in at its place.
            function leave() {
                isLeaving = true
                placedY = NaN
                fadeIn.stop()
                toPlace.stop()
                fadeOut.start()
                moveOut.to = shift - height
                moveOut.start()
            }
            EaseInOutAnimation {
                id: fadeOut
                target: shown
                property: "opacity"
                to: 0
                duration: 300
            }
            EaseInOutAnimation {
                id: moveOut
                target: shown
                property: "shift"
                duration: 300
            }
        }

        // Keeps a replaced row on screen while it leaves. The row moves itself: the list may
        // end the transition early when it lays out again meanwhile, and then the row goes at once.
        remove: Transition {
            id: leaving
            ScriptAction { script: leaving.ViewTransition.item.leave() }
            PauseAnimation { duration: 300 }
        }
    }
}
