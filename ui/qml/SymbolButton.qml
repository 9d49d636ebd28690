import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl

// A plain button showing one of our symbols, tinted.
AbstractButton {
    id: button

    property string symbol
    property color symbolColor: "gray"
    property real symbolOffsetY: 0
    property string help

    implicitHeight: 16
    hoverEnabled: true
    ToolTip.visible: hovered && help !== ""
    ToolTip.delay: 800
    ToolTip.text: help
    opacity: enabled ? 1 : 0.4

    icon.source: "qrc:/glintra/symbols/" + symbol + ".svg"
    icon.color: symbolColor
    icon.width: 14
    icon.height: 14

    contentItem: Item {
        IconImage {
            anchors.centerIn: parent
            anchors.verticalCenterOffset: button.symbolOffsetY
            source: button.icon.source
            color: button.icon.color
            sourceSize: Qt.size(button.icon.width, button.icon.height)
        }
    }
}
