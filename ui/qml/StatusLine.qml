import QtQuick
import QtQuick.Controls

// The batch's progress line. When `count` changes, the old line fades out as the new
// one fades in (ease-in-out, 0.3 s); any other change of the text shows at once.
Item {
    id: line

    property string text
    property bool shown: false
    property int count: 0
    property alias font: incoming.font
    property alias color: incoming.color

    // What the line shows now, once the changes of one turn have all arrived.
    readonly property alias shownText: incoming.text
    readonly property alias shownOpacity: incoming.opacity
    property int shownCount: 0

    implicitWidth: Math.max(incoming.implicitWidth, outgoing.implicitWidth)
    implicitHeight: incoming.implicitHeight

    onTextChanged: Qt.callLater(line.refresh)
    onShownChanged: Qt.callLater(line.refresh)
    onCountChanged: Qt.callLater(line.refresh)
    Component.onCompleted: {
        incoming.text = text
        incoming.opacity = shown ? 1 : 0
        shownCount = count
    }

    function refresh() {
        if (count === shownCount) {
            incoming.text = text
            if (!fade.running)
                incoming.opacity = shown ? 1 : 0
            return
        }
        fade.stop()
        outgoing.text = incoming.text
        outgoing.opacity = incoming.opacity
        incoming.text = text
        incoming.opacity = 0
        fadeIn.to = shown ? 1 : 0
        shownCount = count
        fade.start()
    }

    Label {
        id: outgoing
        objectName: "statusLineOutgoing"
        anchors.centerIn: parent
        font: incoming.font
        color: incoming.color
        opacity: 0
    }

    Label {
        id: incoming
        objectName: "statusLine"
        anchors.centerIn: parent
    }

    ParallelAnimation {
        id: fade
        EaseInOutAnimation { target: outgoing; property: "opacity"; to: 0; duration: 300 }
        EaseInOutAnimation { id: fadeIn; target: incoming; property: "opacity"; duration: 300 }
    }
}
