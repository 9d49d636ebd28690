import QtQuick
import QtQuick.Controls

// The texts at the bottom of the window before the first batch. When the welcome state
// ends, the layer fades and moves out through the bottom edge with the window's spring.
Item {
    id: overlay

    property bool present: true
    property bool showLoadingText: true
    // "Loading...", or the failure text once the load has failed.
    property string loadingText: "Loading..."
    property bool showWelcomeText: false

    visible: present || removal.running
    opacity: present ? 1 : 0
    Behavior on opacity { SpringNumberAnimation { id: removal } }
    transform: Translate {
        y: overlay.present ? 0 : overlay.height
        Behavior on y { SpringNumberAnimation {} }
    }

    Item {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40
        width: Math.min(overlay.width, Math.max(loadingText.implicitWidth, welcomeText.implicitWidth))
        height: Math.max(loadingText.implicitHeight, welcomeText.implicitHeight)

        Label {
            id: loadingText
            objectName: "loadingText"
            anchors.centerIn: parent
            width: parent.width
            text: overlay.loadingText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 13
            color: "gray"
            opacity: overlay.showLoadingText ? 1 : 0
            Behavior on opacity { EaseInOutAnimation { duration: 500 } }
        }

        Label {
            id: welcomeText
            objectName: "welcomeText"
            anchors.centerIn: parent
            text: "Drop in images or click the eye to begin"
            font.pixelSize: 13
            color: Qt.rgba(0, 0, 0, 0.85)
            opacity: overlay.showWelcomeText ? 1 : 0
            Behavior on opacity { EaseInOutAnimation { duration: 500 } }
        }
    }
}
