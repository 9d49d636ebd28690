import QtQuick
import QtQuick.Controls

// One main window: the content view and the application menu.
ApplicationWindow {
    id: window

    width: 650
    height: 650
    minimumWidth: 400
    minimumHeight: 400
    color: "white"
    title: "Glintra"

    menuBar: MenuBar {
        Menu {
            title: qsTr("&Glintra")
            Action {
                text: "About Glintra"
                onTriggered: glintraApp.showAbout()
            }
            Action {
                text: "Settings…"
                shortcut: "Ctrl+,"
                onTriggered: glintraApp.openSettings()
            }
            MenuSeparator {}
            Action {
                text: "Quit"
                shortcut: StandardKey.Quit
                onTriggered: Qt.quit()
            }
        }
    }
}
