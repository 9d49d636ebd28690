import QtQuick
import Glintra 1.0

// The main window's eye: six layers in the tint colour, posed by EyeAnimator.
// The window binds the inputs; a click on a ready eye emits clicked().
Item {
    id: eye

    property bool modelLoaded: false
    property bool dragOver: false
    property bool fadedIn: false
    property bool processingQueue: false
    property string regeneratingId: ""
    readonly property alias animator: poser

    signal clicked()

    implicitWidth: 200
    implicitHeight: 200
    width: 200
    height: 200

    SystemPalette { id: systemPalette; colorGroup: SystemPalette.Active }

    EyeAnimator {
        id: poser
        modelLoaded: eye.modelLoaded
        dragOver: eye.dragOver
        fadedIn: eye.fadedIn
        processingQueue: eye.processingQueue
        regeneratingId: eye.regeneratingId
        pointerInside: hover.hovered
        onClicked: eye.clicked()
    }

    readonly property color tintColor: poser.tint === EyeAnimator.Blue ? "#007aff"
                                     : poser.tint === EyeAnimator.Gray ? "#8e8e93"
                                     : systemPalette.highlight

    Item {
        id: drawing
        objectName: "drawing"
        anchors.fill: parent
        opacity: poser.drawingOpacity

        component Layer: Image {
            required property string name
            property real offsetX: 0
            property real offsetY: 0
            x: offsetX
            y: offsetY
            width: drawing.width
            height: drawing.height
            fillMode: Image.PreserveAspectFit
            // Drawn at twice the square so the widened layers stay sharp.
            sourceSize: Qt.size(2 * drawing.width, 2 * drawing.height)
            source: "image://tinted/" + name + "/" + eye.tintColor.toString().substring(1)
            smooth: true
            mipmap: true
        }

        Layer { name: "EyeIris"; opacity: poser.irisOpacity }
        Layer { name: "EyeIris2"; opacity: poser.iris2Opacity; scale: poser.iris2LayerScale }
        Layer { name: "EyeIris3"; opacity: poser.iris3Opacity; scale: poser.iris3LayerScale }
        Layer { name: "EyePupilShadow"; scale: poser.pupilLayerScale }
        Layer {
            name: "EyePupil"
            scale: poser.pupilLayerScale
            rotation: poser.pupilLayerRotation
        }
        Layer {
            name: "EyeGlare"
            scale: poser.glareLayerScale
            offsetX: poser.glareLayerOffsetX
            offsetY: poser.glareLayerOffsetY
        }
    }

    HoverHandler { id: hover }

    MouseArea {
        anchors.fill: parent
        enabled: eye.modelLoaded
        onClicked: poser.click()
    }
}
