import QtQuick
import QtQuick.Dialogs
import QtTest

// The real main window with a stand-in engine: the welcome look, then a drop of two
// files and the rows it makes.
TestCase {
    name: "MainWindow"
    when: windowShown

    function openWindow() {
        const component = Qt.createComponent("qrc:/glintra/qml/MainWindow.qml")
        verify(component.status === Component.Ready, component.errorString())
        const window = component.createObject(null, { visible: true })
        verify(window !== null)
        return window
    }

    function test_welcomeThenTwoDroppedFilesMakeTwoRows() {
        glintraApp.resetSettings()
        glintraApp.setDescriptions(["A red square on white.", "A blue rectangle."], 300)
        const window = openWindow()
        const view = window.contentView
        const loading = findChild(window.contentItem, "loadingText")
        const welcome = findChild(window.contentItem, "welcomeText")
        const eye = findChild(window.contentItem, "eyeButton")

        tryCompare(view, "isModelLoaded", true)
        verify(eye.modelLoaded)
        tryCompare(loading, "opacity", 0, 2000)
        tryCompare(welcome, "opacity", 1, 2000)
        verify(welcome.visible)
        compare(welcome.text, "Drop in images or click the eye to begin")
        const list = findChild(window.contentItem, "imageList")
        verify(!list.visible)

        const red = glintraApp.writeImage("red.png", 80, 40, "red")
        const blue = glintraApp.writeImage("blue.png", 30, 60, "blue")
        verify(glintraApp.dropFiles(window, window.width / 2, window.height / 2, [red, blue]))

        tryVerify(() => view.isProcessingQueue)
        tryCompare(findChild(window.contentItem, "statusLine"), "text", "Processing 1 of 2...")
        verify(!welcome.visible)
        verify(list.visible)
        const rows = findChild(list, "rows")
        tryCompare(rows, "count", 1)
        compare(findChild(rows.itemAt(0), "processingText").visible, true)
        compare(findChild(rows.itemAt(0), "regenerateButton").visible, false)

        tryCompare(rows, "count", 2)
        tryVerify(() => !view.isProcessingQueue, 3000)
        // Newest first.
        const top = rows.itemAt(0), bottom = rows.itemAt(1)
        compare(findChild(top, "descriptionText").text, "A blue rectangle.")
        compare(findChild(bottom, "descriptionText").text, "A red square on white.")
        for (const row of [top, bottom]) {
            verify(!findChild(row, "processingText").visible)
            verify(findChild(row, "descriptionText").visible)
            verify(!findChild(row, "errorText").visible)
            verify(!findChild(row, "renameText").visible)
            verify(!findChild(row, "optimizationText").visible)
            verify(findChild(row, "regenerateButton").visible)
            verify(findChild(row, "regenerateButton").enabled)
        }
        tryCompare(findChild(window.contentItem, "statusLine"), "opacity", 0) // blank between batches

        // Describing again shows the processing text until the new text comes.
        findChild(top, "regenerateButton").clicked()
        compare(findChild(top, "processingText").visible, true)
        tryVerify(() => view.regeneratingId === "")

        // Copying marks the row with a check mark for a moment.
        findChild(bottom, "copyButton").clicked()
        compare(glintraApp.clipboardText(), "A red square on white.")
        compare(findChild(bottom, "copyButton").symbol, "checkmark")
        tryCompare(findChild(bottom, "copyButton"), "symbol", "rectangle.on.rectangle", 2000)
        window.destroy()
    }

    function test_theEyeOpensTheImageDialog() {
        glintraApp.resetSettings()
        const window = openWindow()
        const dialog = window.fileDialog
        window.contentView.openFilePicker()
        if (!window.contentView.isModelLoaded)
            verify(!dialog.visible, "no dialog before the model has loaded")
        tryCompare(window.contentView, "isModelLoaded", true)
        window.contentView.openFilePicker()
        tryVerify(() => dialog.visible)
        compare(dialog.title, "Select Images")
        compare(dialog.nameFilters.length, 9)
        compare(dialog.fileMode, FileDialog.OpenFiles)
        dialog.reject()
        tryVerify(() => !dialog.visible)
        compare(findChild(findChild(window.contentItem, "imageList"), "rows").count, 0)
        window.destroy()
    }

    function test_dropDuringABatchIsRefused() {
        glintraApp.resetSettings()
        glintraApp.setDescriptions(["Slow."], 500)
        const window = openWindow()
        const view = window.contentView
        tryCompare(view, "isModelLoaded", true)
        const first = glintraApp.writeImage("first.png", 20, 20, "green")
        verify(glintraApp.dropFiles(window, 300, 300, [first]))
        tryVerify(() => view.isProcessingQueue)
        verify(!glintraApp.dropFiles(window, 300, 300, [first]))
        tryVerify(() => !view.isProcessingQueue, 3000)
        compare(findChild(findChild(window.contentItem, "imageList"), "rows").count, 1)
        window.destroy()
    }
}
