import QtQuick
import QtTest
import GlintraTest
import Glintra

// The result list of a real main window with a stand-in engine: rows of different heights,
// renamed one after another while the list is still moving, end up stacked without overlap.
TestCase {
    name: "ImageList"
    when: windowShown

    readonly property string longText: "A long description that wraps over several lines of the row: "
        + "a tabby cat asleep on a sunlit windowsill beside a potted fern, a mug of tea going cold "
        + "next to an open paperback, and a street of red brick houses blurred in the background."

    function openWindow() {
        const component = Qt.createComponent("qrc:/qt/qml/Glintra/MainWindow.qml")
        verify(component.status === Component.Ready, component.errorString())
        const window = component.createObject(null, { visible: true })
        verify(window !== null)
        return window
    }

    // The rows on screen: the list's delegates that are not on their way out.
    function shownRows(rows) {
        const shown = []
        const children = rows.contentItem.children
        for (let i = 0; i < children.length; ++i) {
            const child = children[i]
            if (child.rowId !== undefined && child.visible && child.opacity > 0)
                shown.push(child)
        }
        return shown
    }

    function settled(rows, count) {
        if (rows.count !== count)
            return false
        for (let i = 0; i < count; ++i) {
            const item = rows.itemAtIndex(i)
            if (item === null || item.opacity !== 1 || item.shift !== 0)
                return false
        }
        return shownRows(rows).length === count
    }

    function overlaps(rows) {
        const shown = shownRows(rows)
        const found = []
        for (let i = 0; i < shown.length; ++i)
            for (let j = i + 1; j < shown.length; ++j) {
                const a = shown[i], b = shown[j]
                if (a.y < b.y + b.height && b.y < a.y + a.height)
                    found.push(`${a.description || a.errorMessage} [${a.y}, ${a.y + a.height}) and `
                        + `${b.description || b.errorMessage} [${b.y}, ${b.y + b.height})`)
            }
        return found
    }

    function test_rowsRenamedInQuickSuccessionNeverOverlap_data() {
        return [
            { tag: "described rows", failing: false },
            { tag: "with failure rows", failing: true },
        ]
    }

    function test_rowsRenamedInQuickSuccessionNeverOverlap(data) {
        TestHelper.resetSettings()
        Settings.enableSmartFileRenaming = true
        const texts = []
        for (let i = 0; i < 16; ++i) {
            const failure = data.failing && i % 5 === 2
            texts.push(failure ? "" : i % 3 === 0 ? longText : i % 3 === 1 ? `Photo ${i} of a harbour.`
                : `A medium description of photo ${i}: boats moored in a small harbour at dusk.`)
        }
        TestHelper.setDescriptions(texts, 100)
        const window = openWindow()
        const view = window.contentView
        tryCompare(view, "isModelLoaded", true)
        const rows = findChild(window.contentItem, "rows")

        const files = []
        for (let i = 0; i < texts.length; ++i)
            files.push(TestHelper.writeImage(`IMG_${1000 + i}${data.failing ? "f" : ""}.png`, 30 + i, 20, "teal"))
        verify(TestHelper.dropFiles(window, window.width / 2, window.height / 2, files))
        tryVerify(() => view.isProcessingQueue)
        tryVerify(() => !view.isProcessingQueue, TestHelper.waitLimit)
        tryVerify(() => settled(rows, texts.length), TestHelper.waitLimit)
        const problems = overlaps(rows)
        compare(problems.length, 0, problems.join("; "))

        // Newest first, each below the one before, in the list's order.
        for (let i = 1; i < texts.length; ++i) {
            const above = rows.itemAtIndex(i - 1), below = rows.itemAtIndex(i)
            verify(below.y >= above.y + above.height, `row ${i} starts at ${below.y}, above it ends at ${above.y + above.height}`)
        }
        window.destroy()
    }
}
