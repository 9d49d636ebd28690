import QtQuick
import Glintra

// The main window's eye: six layers in the tint colour. EyeAnimator says what the eye
// is and when the busy cycle's steps come; the values shown here follow it with QML's
// animations. The window binds the inputs; a click on a ready eye emits clicked().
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

    EyeAnimator {
        id: poser
        modelLoaded: eye.modelLoaded
        dragOver: eye.dragOver
        processingQueue: eye.processingQueue
        regeneratingId: eye.regeneratingId
        pointerInside: hover.hovered
        onClicked: eye.clicked()
        onBusyValueMoved: (value, target, seconds) => eye.busyMotions[value].moveTo(target, seconds)
    }

    SystemPalette { id: systemPalette; colorGroup: SystemPalette.Active }
    readonly property color tintColor: poser.tint === EyeAnimator.Blue ? "#007aff"
                                     : poser.tint === EyeAnimator.Gray ? "#8e8e93"
                                     : systemPalette.highlight

    // 0 at rest, 1 in the active pose.
    property real activeAmount: poser.isEyeActive ? 1 : 0
    Behavior on activeAmount { EaseOutAnimation { duration: 500 } }
    // 0 before the fade-in after the load, 1 after it.
    property real fadeAmount: eye.fadedIn ? 1 : 0
    Behavior on fadeAmount { EaseInOutAnimation { duration: 800 } }

    // A value of the busy cycle, moved from what it shows to each new target.
    component BusyMotion: EaseInOutAnimation {
        id: motion
        property real value
        target: motion
        property: "value"
        function moveTo(to: real, seconds: real) {
            stop()
            motion.to = to
            duration = Math.round(seconds * 1000)
            start()
        }
    }
    BusyMotion { id: irisMotion; value: 1 }
    BusyMotion { id: iris2Motion; value: 1 }
    BusyMotion { id: iris3Motion; value: 1 }
    BusyMotion { id: pupilScaleMotion; value: 1 }
    BusyMotion { id: glareScaleMotion; value: 1 }
    BusyMotion { id: glareOffsetMotion; value: 0 }
    BusyMotion { id: pupilRotationMotion; value: 0 }
    // In the order of EyeAnimator.BusyValue.
    readonly property list<QtObject> busyMotions: [irisMotion, iris2Motion, iris3Motion, pupilScaleMotion,
        glareScaleMotion, glareOffsetMotion, pupilRotationMotion]

    readonly property alias irisOpacity: irisMotion.value
    readonly property alias iris2Opacity: iris2Motion.value
    readonly property alias iris3Opacity: iris3Motion.value
    readonly property alias pupilScale: pupilScaleMotion.value
    readonly property alias glareScale: glareScaleMotion.value
    readonly property alias glareOffset: glareOffsetMotion.value
    readonly property alias pupilRotation: pupilRotationMotion.value

    // k in the active pose, 1 at rest, eased in between.
    function active(k: real): real { return 1 + (k - 1) * activeAmount }

    readonly property real drawingOpacity: modelLoaded ? 0.5 + 0.5 * fadeAmount : 0.5
    readonly property real iris2LayerScale: active(1.07) * (1 + 0.021 * pupilScale)
    readonly property real iris3LayerScale: active(1.17) * (1 + 0.051 * pupilScale)
    readonly property real pupilLayerScale: active(1.38) * (1 + 0.114 * pupilScale)
    readonly property real pupilLayerRotation: -30 * activeAmount - 9 * pupilRotation // degrees, clockwise
    readonly property real glareLayerScale: active(0.85) * (1 - 0.045 * glareScale)
    readonly property real glareLayerOffsetX: 15 * activeAmount + 4.5 * glareOffset
    readonly property real glareLayerOffsetY: -15 * activeAmount - 4.5 * glareOffset // downwards

    Item {
        id: drawing
        objectName: "drawing"
        anchors.fill: parent
        opacity: eye.drawingOpacity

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

        Layer { name: "EyeIris"; opacity: eye.irisOpacity }
        Layer { name: "EyeIris2"; opacity: eye.iris2Opacity; scale: eye.iris2LayerScale }
        Layer { name: "EyeIris3"; opacity: eye.iris3Opacity; scale: eye.iris3LayerScale }
        Layer { name: "EyePupilShadow"; scale: eye.pupilLayerScale }
        Layer {
            name: "EyePupil"
            scale: eye.pupilLayerScale
            rotation: eye.pupilLayerRotation
        }
        Layer {
            name: "EyeGlare"
            scale: eye.glareLayerScale
            offsetX: eye.glareLayerOffsetX
            offsetY: eye.glareLayerOffsetY
        }
    }

    HoverHandler { id: hover }

    MouseArea {
        anchors.fill: parent
        enabled: eye.modelLoaded
        onClicked: poser.click()
    }
}
