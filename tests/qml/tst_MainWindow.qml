import QtQuick
import QtQuick.Dialogs
import QtTest
import GlintraTest
import Glintra

// The real main window with a stand-in engine: the welcome look, then a drop of two
// files and the rows it makes.
TestCase {
    name: "MainWindow"
    when: windowShown

    function openWindow() {
        const component = Qt.createComponent("qrc:/qt/qml/Glintra/MainWindow.qml")
        verify(component.status === Component.Ready, component.errorString())
        const window = component.createObject(null, { visible: true })
        verify(window !== null)
        return window
    }

    function test_welcomeThenTwoDroppedFilesMakeTwoRows() {
        TestHelper.resetSettings()
        TestHelper.setDescriptions(["A red square on white.", "A blue rectangle."], 300)
        const window = openWindow()
        const view = window.contentView
        const loading = findChild(window.contentItem, "loadingText")
        const welcome = findChild(window.contentItem, "welcomeText")
        const eye = findChild(window.contentItem, "eyeButton")

        tryCompare(view, "isModelLoaded", true)
        verify(eye.modelLoaded)
        tryCompare(loading, "opacity", 0, TestHelper.waitLimit)
        tryCompare(welcome, "opacity", 1, TestHelper.waitLimit)
        verify(welcome.visible)
        compare(welcome.text, "Drop in images or click the eye to begin")
        const list = findChild(window.contentItem, "imageList")
        verify(!list.visible)

        const red = TestHelper.writeImage("red.png", 80, 40, "red")
        const blue = TestHelper.writeImage("blue.png", 30, 60, "blue")
        verify(TestHelper.dropFiles(window, window.width / 2, window.height / 2, [red, blue]))

        tryVerify(() => view.isProcessingQueue)
        tryCompare(findChild(window.contentItem, "statusLine"), "text", "Processing 1 of 2...")
        verify(list.visible)
        const rows = findChild(list, "rows")
        tryCompare(rows, "count", 1)
        tryVerify(() => rows.itemAtIndex(0) !== null) // the list builds its rows as it lays out
        compare(findChild(rows.itemAtIndex(0), "processingText").visible, true)
        compare(findChild(rows.itemAtIndex(0), "regenerateButton").visible, false)

        tryCompare(rows, "count", 2)
        tryVerify(() => !welcome.visible, TestHelper.waitLimit) // once the overlay has moved out
        tryVerify(() => !view.isProcessingQueue, TestHelper.waitLimit)
        tryVerify(() => rows.itemAtIndex(1) !== null)
        // Newest first.
        const top = rows.itemAtIndex(0), bottom = rows.itemAtIndex(1)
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
        compare(TestHelper.clipboardText(), "A red square on white.")
        compare(findChild(bottom, "copyButton").symbol, "checkmark")
        tryCompare(findChild(bottom, "copyButton"), "symbol", "rectangle.on.rectangle", TestHelper.waitLimit)
        window.destroy()
    }

    // Every value the property takes from now on, beginning with the present one.
    function record(object, property) {
        const values = [object[property]]
        object[property + "Changed"].connect(() => values.push(object[property]))
        return values
    }

    function test_theOverlayMovesOutAndRowsMoveInFromTheTop() {
        TestHelper.resetSettings()
        TestHelper.setDescriptions(["One.", "Two."], 200)
        const window = openWindow()
        const view = window.contentView
        tryCompare(view, "isModelLoaded", true)
        const overlay = findChild(window.contentItem, "welcomeOverlay")
        const overlayOpacity = record(overlay, "opacity")
        const overlayShift = record(overlay.transform[0], "y")
        const rows = findChild(window.contentItem, "rows")
        const entered = []
        const trackNewRows = () => {
            if (!rows || !rows.contentItem)
                return
            const children = rows.contentItem.children
            for (let i = 0; i < children.length; ++i) {
                const child = children[i]
                if (child.rowId === undefined || entered.some(row => row.item === child))
                    continue
                entered.push({ item: child, opacity: record(child, "opacity"), shift: record(child, "shift") })
            }
        }
        rows.contentItem.childrenChanged.connect(trackNewRows)

        const one = TestHelper.writeImage("one.png", 20, 20, "red")
        const two = TestHelper.writeImage("two.png", 20, 20, "blue")
        verify(TestHelper.dropFiles(window, 300, 300, [one, two]))
        tryVerify(() => !overlay.visible, TestHelper.waitLimit)
        // Faded and moved down until it has left through the bottom edge (on a busy
        // machine only a few frames are drawn, so any value in between will do).
        verify(overlayOpacity.some(value => value > 0 && value < 1), overlayOpacity)
        verify(overlayShift.some(value => value > 0 && value < overlay.height), overlayShift)
        fuzzyCompare(overlayShift[overlayShift.length - 1], overlay.height, 0.5)

        tryVerify(() => !view.isProcessingQueue, TestHelper.waitLimit)
        tryVerify(() => entered.length === 2 && entered.every(row => row.item.opacity === 1 && row.item.shift === 0))
        for (const row of entered) {
            // Each came in at the top, from transparent and drawn above its place.
            verify(Math.min(...row.opacity) < 0.1, row.opacity)
            verify(row.opacity.some(value => value > 0 && value < 1), row.opacity)
            verify(row.shift.some(value => value < 0), row.shift)
        }
        rows.contentItem.childrenChanged.disconnect(trackNewRows)
        window.destroy()
    }

    function test_aRenamedRowLeavesUpwardsAsItsSuccessorComesIn() {
        TestHelper.resetSettings()
        Settings.enableSmartFileRenaming = true
        // The description comes well after the row's own entrance has ended, so the leaving
        // motion starts from the row's place.
        TestHelper.setDescriptions(["A red square."], 800)
        const window = openWindow()
        const view = window.contentView
        tryCompare(view, "isModelLoaded", true)
        const rows = findChild(window.contentItem, "rows")
        const seen = []
        const trackRows = () => {
            const children = rows.contentItem.children
            for (let i = 0; i < children.length; ++i) {
                const child = children[i]
                if (child.rowId === undefined || seen.some(row => row.item === child))
                    continue
                const row = { item: child, id: child.rowId, opacity: record(child, "opacity"), shift: record(child, "shift") }
                row.isLeaving = record(child, "isLeaving")
                // Where the records stood when the row was told to leave.
                child.isLeavingChanged.connect(() => {
                    row.shiftAtLeave = row.shift.length - 1
                    row.opacityAtLeave = row.opacity.length - 1
                })
                seen.push(row)
            }
        }
        rows.contentItem.childrenChanged.connect(trackRows)

        verify(TestHelper.dropFiles(window, 300, 300, [TestHelper.writeImage("IMG_0001.png", 20, 20, "red")]))
        tryVerify(() => !view.isProcessingQueue, TestHelper.waitLimit)
        tryVerify(() => rows.itemAtIndex(0) !== null && rows.itemAtIndex(0).hasRenamedFilename)
        const successor = rows.itemAtIndex(0)
        tryVerify(() => successor.opacity === 1)
        compare(rows.count, 1)
        // The view may make more than one delegate for the first row before it settles; the one
        // on screen at the rename was told to leave, and until it went it only faded and moved up
        // from its place (the list may take it away before the end) while the new one came in.
        const replaced = seen.filter(row => row.id !== successor.rowId)
        verify(replaced.length > 0, "the first row was never drawn")
        const left = replaced.filter(row => row.isLeaving.indexOf(true) >= 0)
        compare(left.length, 1, JSON.stringify(replaced.map(row => row.isLeaving)))
        const shifts = left[0].shift.slice(left[0].shiftAtLeave)
        const opacities = left[0].opacity.slice(left[0].opacityAtLeave)
        verify(shifts.every((value, i) => value <= 0 && (i === 0 || value <= shifts[i - 1])), shifts)
        verify(opacities.every((value, i) => i === 0 || value <= opacities[i - 1]), opacities)
        const entered = seen.find(row => row.item === successor)
        verify(entered.shift.some(value => value < 0) && Math.min(...entered.opacity) < 0.1, JSON.stringify([entered.shift, entered.opacity]))
        rows.contentItem.childrenChanged.disconnect(trackRows)
        window.destroy()
    }

    function test_theEyeOpensTheImageDialog() {
        TestHelper.resetSettings()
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

    function test_aDropDuringABatchIsRefusedAndShowsAsRefused() {
        TestHelper.resetSettings()
        TestHelper.setDescriptions(["Slow."], 500)
        const window = openWindow()
        const view = window.contentView
        tryCompare(view, "isModelLoaded", true)
        const first = TestHelper.writeImage("first.png", 20, 20, "green")
        const eye = findChild(window.contentItem, "eyeButton")
        // A drag that would be taken lights the eye up...
        verify(TestHelper.dragFilesOver(window, 300, 300, [first]))
        verify(view.isDragOver && eye.dragOver)
        TestHelper.dragLeaves(window)
        verify(!view.isDragOver && !eye.dragOver)
        verify(TestHelper.dropFiles(window, 300, 300, [first]))
        tryVerify(() => view.isProcessingQueue)
        // ...one that would be refused shows as refused.
        verify(!TestHelper.dragFilesOver(window, 300, 300, [first]))
        verify(!view.isDragOver && !eye.dragOver)
        TestHelper.dragLeaves(window)
        verify(!TestHelper.dropFiles(window, 300, 300, [first]))
        tryVerify(() => !view.isProcessingQueue, TestHelper.waitLimit)
        compare(findChild(findChild(window.contentItem, "imageList"), "rows").count, 1)
        window.destroy()
    }
}
