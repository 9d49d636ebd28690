import QtQuick
import QtQuick.Window

// The settings window: fixed at 600 by 450.
Window {
    id: window

    readonly property alias view: settingsView

    title: "Glintra Settings"
    width: 600
    height: 450
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: palette.window

    SettingsView {
        id: settingsView
        anchors.fill: parent
    }
}
