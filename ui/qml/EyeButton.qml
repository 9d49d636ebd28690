import QtQuick
import QtQuick.Controls

// Stands in for the eye until its drawing and animations arrive: a round button
// that opens the file dialog once the model has loaded.
AbstractButton {
    id: eye

    property bool modelLoaded: false
    property bool fadedIn: false
    property bool dragging: false
    property bool busy: false

    implicitWidth: 200
    implicitHeight: 200
    enabled: modelLoaded
    opacity: fadedIn ? 1 : 0.5
    Behavior on opacity { NumberAnimation { duration: 800; easing.type: Easing.InOutQuad } }

    background: Rectangle {
        radius: width / 2
        color: "white"
        border.width: 2
        border.color: !eye.modelLoaded ? "#b0b0b0" : (eye.hovered || eye.dragging ? "#007aff" : "#808080")
    }

    contentItem: Item {
        Rectangle {
            anchors.centerIn: parent
            width: 140
            height: 70
            radius: 35
            color: "transparent"
            border.width: 2
            border.color: eye.background.border.color
        }
        Rectangle {
            anchors.centerIn: parent
            width: 44
            height: 44
            radius: 22
            color: eye.modelLoaded ? "#3a6ea5" : "#b0b0b0"
            RotationAnimation on rotation {
                running: eye.busy
                loops: Animation.Infinite
                from: 0
                to: 360
                duration: 1500
            }
            Rectangle {
                anchors.centerIn: parent
                width: 18
                height: 18
                radius: 9
                color: "black"
            }
        }
    }
}
