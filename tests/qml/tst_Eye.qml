import QtQuick
import QtQuick.Window
import QtTest
import GlintraTest
import Glintra

TestCase {
    id: testCase
    name: "Eye"
    when: windowShown
    width: 300
    height: 300

    Component {
        id: windowComponent
        Window {
            property alias eye: eye
            width: 300
            height: 300
            visible: true
            Eye { id: eye }
        }
    }

    SignalSpy {
        id: clicks
        signalName: "clicked"
    }

    function makeEye(loaded) {
        const window = createTemporaryObject(windowComponent, testCase)
        const eye = window.eye
        eye.modelLoaded = loaded
        clicks.clear()
        clicks.target = eye
        verify(waitForRendering(window.contentItem))
        return eye
    }

    function test_layersAreDrawnInTheTint() {
        const eye = makeEye(true)
        compare(eye.width, 200)
        compare(eye.height, 200)
        const layers = findChild(eye, "drawing").children
        compare(layers.length, 6)
        for (let i = 0; i < layers.length; ++i)
            tryCompare(layers[i], "status", Image.Ready)
        verify(layers[0].source.toString().indexOf("image://tinted/EyeIris/") === 0)
    }

    function test_disabledUntilTheModelLoads() {
        const eye = makeEye(false)
        mouseClick(eye)
        compare(clicks.count, 0)
        compare(eye.animator.isEyeActive, false)
        compare(eye.drawingOpacity, 0.5)
        eye.modelLoaded = true
        mouseClick(eye)
        compare(clicks.count, 1)
    }

    function test_hoverAndClickGiveTheActivePose() {
        const eye = makeEye(true)
        mouseMove(eye, 100, 100)
        tryCompare(eye.animator, "isEyeActive", true)
        mouseMove(eye.parent, 290, 290)
        tryCompare(eye.animator, "isEyeActive", false)
        eye.processingQueue = true
        mouseClick(eye)
        compare(clicks.count, 1)
        compare(eye.animator.isClicked, true)
        tryCompare(eye.animator, "isClicked", false, TestHelper.waitLimit)
    }
}
