import QtQuick
import QtTest
import GlintraTest
import Glintra

TestCase {
    name: "Windows"
    when: windowShown

    function create(file) {
        const component = Qt.createComponent("qrc:/qt/qml/Glintra/" + file)
        verify(component.status === Component.Ready, component.errorString())
        const window = component.createObject(null)
        verify(window !== null)
        return window
    }

    function menuTexts(menu) {
        const texts = []
        for (let i = 0; i < menu.count; ++i) {
            const item = menu.itemAt(i)
            if (item && item.text !== undefined) texts.push(item.text)
        }
        return texts
    }

    function test_mainWindowSizeAndColour() {
        const window = create("MainWindow.qml")
        compare(window.width, 650)
        compare(window.height, 650)
        compare(window.minimumWidth, 400)
        compare(window.minimumHeight, 400)
        compare(String(window.color), "#ffffff")
        window.destroy()
    }

    function test_menuOffersAboutSettingsQuitAndNoNewWindow() {
        const window = create("MainWindow.qml")
        const bar = window.menuBar
        const texts = []
        for (let m = 0; m < bar.count; ++m)
            texts.push(...menuTexts(bar.menuAt(m)))
        verify(texts.indexOf("About Glintra") >= 0, texts)
        verify(texts.indexOf("Settings…") >= 0, texts)
        verify(texts.indexOf("Quit") >= 0, texts)
        for (const text of texts)
            verify(!/new/i.test(text), "unexpected command " + text)

        const menu = bar.menuAt(0)
        menu.actionAt(texts.indexOf("Settings…")).trigger()
        compare(TestHelper.settingsRequests, 1)
        menu.actionAt(texts.indexOf("About Glintra")).trigger()
        compare(TestHelper.aboutRequests, 1)
        window.destroy()
    }

    function test_settingsWindowTitle() {
        const window = create("SettingsWindow.qml")
        verify(window.title.toLowerCase().indexOf("settings") >= 0)
        window.destroy()
    }
}
