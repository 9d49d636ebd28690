import QtQuick
import QtQuick.Controls
import Glintra

// A list of options for one setting; a click anywhere on a row reports its option as chosen.
Column {
    id: list

    property list<settingsOption> options
    property string shownValue
    signal chosen(string value)

    spacing: 8

    Repeater {
        model: list.options
        delegate: AbstractButton {
            id: row

            required property settingsOption modelData
            readonly property bool chosen: list.shownValue === modelData.value

            objectName: "option:" + modelData.value
            width: list.width
            padding: 0
            focusPolicy: Qt.TabFocus
            onClicked: list.chosen(modelData.value)

            background: Item {}
            contentItem: Row {
                spacing: 8

                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16
                    height: 16
                    radius: 8
                    color: "transparent"
                    border.width: 1.5
                    border.color: row.chosen ? row.palette.highlight : row.palette.placeholderText

                    Rectangle {
                        anchors.centerIn: parent
                        visible: row.chosen
                        width: 8
                        height: 8
                        radius: 4
                        color: row.palette.highlight
                    }
                }

                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    width: row.width - 24

                    Label {
                        text: row.modelData.title
                        font.pixelSize: 13
                        font.weight: Font.Medium
                    }
                    Label {
                        width: parent.width
                        text: row.modelData.subtitle
                        wrapMode: Text.WordWrap
                        font.pixelSize: 11
                        color: palette.placeholderText
                    }
                }
            }
        }
    }
}
