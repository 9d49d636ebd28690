import QtQuick
import QtTest
import GlintraTest
import Glintra

TestCase {
    id: testCase
    name: "StatusLine"
    when: windowShown

    Component {
        id: lineComponent
        StatusLine {}
    }

    function test_aNewCountCrossFadesWhileOtherChangesShowAtOnce() {
        const line = createTemporaryObject(lineComponent, testCase, { text: " ", shown: false, count: 0 })
        const incoming = findChild(line, "statusLine")
        const outgoing = findChild(line, "statusLineOutgoing")
        compare(incoming.opacity, 0)

        // The first image: the line fades in from nothing.
        line.text = "Processing 1 of 2..."
        line.shown = true
        line.count = 1
        line.refresh()
        compare(incoming.text, "Processing 1 of 2...")
        compare(incoming.opacity, 0)
        tryCompare(incoming, "opacity", 1, TestHelper.waitLimit)

        // More images join the batch: only the total changes, and shows at once.
        line.text = "Processing 1 of 3..."
        line.refresh()
        compare(incoming.text, "Processing 1 of 3...")
        compare(incoming.opacity, 1)

        // The next image: the old line fades out as the new one fades in.
        line.text = "Processing 2 of 3..."
        line.count = 2
        line.refresh()
        compare(outgoing.text, "Processing 1 of 3...")
        compare(outgoing.opacity, 1)
        compare(incoming.text, "Processing 2 of 3...")
        compare(incoming.opacity, 0)
        tryCompare(outgoing, "opacity", 0, TestHelper.waitLimit)
        tryCompare(incoming, "opacity", 1, TestHelper.waitLimit)

        // The batch ends: the last line fades out, leaving the blank in its place.
        line.text = " "
        line.shown = false
        line.count = 0
        line.refresh()
        compare(outgoing.text, "Processing 2 of 3...")
        compare(outgoing.opacity, 1)
        tryCompare(outgoing, "opacity", 0, TestHelper.waitLimit)
        compare(incoming.opacity, 0)
    }

    function test_changesOfOneTurnArriveTogether() {
        const line = createTemporaryObject(lineComponent, testCase, { text: "Processing 1 of 2...", shown: true, count: 1 })
        const incoming = findChild(line, "statusLine")
        const outgoing = findChild(line, "statusLineOutgoing")
        // The count may be told before or after the text; the old text fades out either way.
        line.count = 2
        line.text = "Processing 2 of 2..."
        tryCompare(incoming, "text", "Processing 2 of 2...")
        compare(outgoing.text, "Processing 1 of 2...")
    }
}
