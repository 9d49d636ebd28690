import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// Our own About panel.
Window {
    id: about

    property string version: ""

    title: "About Glintra"
    width: 320
    height: 220
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: palette.window

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 8

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Glintra"
            font.pixelSize: 20
            font.weight: Font.DemiBold
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Version " + about.version
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 280
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "Alternative text for your images, written on your own computer."
            color: palette.placeholderText
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "GNU General Public License, version 3 or later"
            font.pixelSize: 11
            color: palette.placeholderText
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            text: "OK"
            onClicked: about.close()
        }
    }
}
