import QtQuick
import QtQuick.Controls

// The texts at the bottom of the window before the first batch.
Item {
    id: overlay

    property bool showLoadingText: true
    // "Loading...", or the failure text once the load has failed.
    property string loadingText: "Loading..."
    property bool showWelcomeText: false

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
            Behavior on opacity { NumberAnimation { duration: 500; easing.type: Easing.InOutQuad } }
        }

        Label {
            id: welcomeText
            objectName: "welcomeText"
            anchors.centerIn: parent
            text: "Drop in images or click the eye to begin"
            font.pixelSize: 13
            color: Qt.rgba(0, 0, 0, 0.85)
            opacity: overlay.showWelcomeText ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 500; easing.type: Easing.InOutQuad } }
        }
    }
}
