import QtQuick
import QtQuick.Window

Window {
    title: "Glintra Settings"
    width: 600
    height: 450
    minimumWidth: 600
    maximumWidth: 600
    minimumHeight: 450
    maximumHeight: 450
    color: palette.window
}
