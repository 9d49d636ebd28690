import QtQuick

// A hairline between sections.
Rectangle {
    height: 1
    color: Qt.rgba(0, 0, 0, 0.1)
}
