import QtQuick
import QtTest
import Glintra
import GlintraTest

TestCase {
    name: "SettingsWindow"
    when: windowShown

    readonly property var allKeys: [
        "copyDescriptionToClipboard", "selectedModelMode", "descriptionLength", "enableSmartFileRenaming",
        "enableImageCompression", "jpegQuality", "pngQuality", "gifQuality", "heifQuality", "webpQuality",
        "enableImageResize", "maxImageWidth", "maxImageHeight"
    ]
    property var window: null

    function init() {
        TestHelper.resetSettings()
        const component = Qt.createComponent("qrc:/qt/qml/Glintra/SettingsWindow.qml")
        verify(component.status === Component.Ready, component.errorString())
        window = component.createObject(null)
        window.visible = true
        verify(waitForRendering(window.contentItem))
    }

    function cleanup() {
        window.destroy()
        window = null
    }

    function storedKeys() {
        return allKeys.filter(key => Settings.isSet(key))
    }

    function child(name) {
        const found = findChild(window.contentItem, name)
        verify(found !== null, "no " + name)
        return found
    }

    function page() {
        return child("settingsPage").item
    }

    function showPage(title) {
        mouseClick(child("tab:" + title))
        compare(window.view.model.selectedSection, title)
        compare(page().title, title)
    }

    function test_opensAtFixedSizeOnTheFirstTabWritingNothing() {
        compare(window.width, 600)
        compare(window.height, 450)
        verify(window.title.indexOf("Settings") >= 0)
        compare(page().title, "Image Description")
        compare(child("checkbox:Automatically copy description to clipboard").checked, false)
        verify(child("option:Power").chosen)
        verify(!child("option:Lite").chosen)
        verify(child("option:Brief").chosen)
        verify(/^Your computer has \d+\.\d GB of RAM\. (Lite|Power) mode is recommended\.$/
               .test(child("ramRecommendation").text), child("ramRecommendation").text)
        compare(storedKeys(), [])
    }

    function test_clickingThroughTheThreeTabs() {
        const titles = ["Image Description", "File Renaming", "Image Compression"]
        const tabs = titles.map(title => child("tab:" + title))
        for (const tab of tabs)
            fuzzyCompare(tab.width, tabs[0].width, 0.5)
        showPage("File Renaming")
        verify(child("tab:File Renaming").selected)
        verify(!child("tab:Image Description").selected)
        compare(child("checkbox:Enable smart file renaming").checked, false)
        showPage("Image Compression")
        compare(child("checkbox:Enable image compression").checked, false)
        compare(child("checkbox:Enable image resize").checked, false)
        showPage("Image Description")
        compare(storedKeys(), [])
    }

    function test_eachPageOpensAtItsTop() {
        Settings.enableImageCompression = true
        Settings.enableImageResize = true
        showPage("Image Compression")
        const flickable = window.view.scrollView.contentItem
        tryVerify(() => flickable.contentHeight > flickable.height)
        flickable.contentY = flickable.contentHeight - flickable.height
        showPage("Image Description")
        compare(flickable.contentY, 0)
        flickable.contentY = Math.max(0, flickable.contentHeight - flickable.height)
        showPage("Image Compression")
        compare(flickable.contentY, 0)
    }

    function test_controlsWriteAtOnceAndFollowTheStore() {
        mouseClick(child("checkbox:Automatically copy description to clipboard"))
        compare(Settings.copyDescriptionToClipboard, true)
        Settings.copyDescriptionToClipboard = false
        compare(child("checkbox:Automatically copy description to clipboard").checked, false)

        // The empty space right of a row's text selects it too.
        const lite = child("option:Lite")
        mouseClick(lite, lite.width - 4, lite.height / 2)
        compare(Settings.selectedModelMode, "Lite")
        verify(lite.chosen)

        // The option already shown is written all the same.
        mouseClick(child("option:Brief"))
        verify(Settings.isSet("descriptionLength"))
        compare(Settings.descriptionLength, "Brief")

        showPage("File Renaming")
        mouseClick(child("checkbox:Enable smart file renaming"))
        compare(Settings.enableSmartFileRenaming, true)
    }

    function test_compressionRowsShowDefaultsAndKeepValuesWhenHidden() {
        showPage("Image Compression")
        compare(child("qualityRows").active, false)
        mouseClick(child("checkbox:Enable image compression"))
        compare(Settings.enableImageCompression, true)
        for (const label of ["JPEG", "PNG", "GIF", "HEIF", "WebP"]) {
            const row = child("quality:" + label + " Quality")
            compare(findChild(row, "percent").text, "100%")
            compare(findChild(row, "slider").position, 1)
        }
        compare(storedKeys(), ["enableImageCompression"])

        const slider = findChild(child("quality:JPEG Quality"), "slider")
        mouseClick(slider, 2, slider.height / 2)
        compare(Settings.jpegQuality, 0.1)
        compare(findChild(child("quality:JPEG Quality"), "percent").text, "10%")

        mouseClick(child("checkbox:Enable image compression"))
        compare(child("qualityRows").active, false)
        mouseClick(child("checkbox:Enable image compression"))
        compare(findChild(child("quality:JPEG Quality"), "percent").text, "10%")
        compare(findChild(child("quality:PNG Quality"), "percent").text, "100%")
    }

    function typeInto(field, text) {
        mouseClick(field)
        field.selectAll()
        for (const character of text)
            keyClick(character)
        keyClick(Qt.Key_Return)
    }

    function test_sizeFieldsClampTypedValuesAndIgnoreText() {
        showPage("Image Compression")
        mouseClick(child("checkbox:Enable image resize"))
        const width = findChild(child("size:Maximum Width"), "field")
        const height = findChild(child("size:Maximum Height"), "field")
        const shown2000 = Number(2000).toLocaleString(Qt.locale(), "f", 0)
        compare(width.text, shown2000)
        compare(height.text, shown2000)
        compare(findChild(child("size:Maximum Width"), "slider").value, 2000)
        compare(storedKeys(), ["enableImageResize"])

        typeInto(width, "50")
        compare(Settings.maxImageWidth, 100)
        compare(width.text, "100")
        typeInto(width, "9000")
        compare(Settings.maxImageWidth, 5000)
        typeInto(height, "2500")
        compare(Settings.maxImageHeight, 2500)
        typeInto(height, "abc")
        compare(Settings.maxImageHeight, 2500)
        compare(height.text, Number(2500).toLocaleString(Qt.locale(), "f", 0))
    }

    function test_aTypedSizeIsKeptWhenTheFieldIsLeftWithoutEnter_data() {
        return [
            { tag: "another field is clicked", leave: "click" },
            { tag: "the window is closed", leave: "close" },
        ]
    }

    function test_aTypedSizeIsKeptWhenTheFieldIsLeftWithoutEnter(data) {
        showPage("Image Compression")
        mouseClick(child("checkbox:Enable image resize"))
        const width = findChild(child("size:Maximum Width"), "field")
        mouseClick(width)
        width.selectAll()
        for (const character of "3100")
            keyClick(character)
        compare(storedKeys(), ["enableImageResize"])
        if (data.leave === "click")
            mouseClick(findChild(child("size:Maximum Height"), "field"))
        else
            window.close()
        tryCompare(Settings, "maxImageWidth", 3100)
        compare(storedKeys(), ["enableImageResize", "maxImageWidth"])
    }

    function test_sizeSlidersStoreWholePixels() {
        showPage("Image Compression")
        mouseClick(child("checkbox:Enable image resize"))
        const slider = findChild(child("size:Maximum Height"), "slider")
        mouseDrag(slider, slider.width / 2, slider.height / 2, slider.width * 0.137, 0)
        verify(Settings.isSet("maxImageHeight"))
        verify(Settings.maxImageHeight !== 2000)
        verify(Number.isInteger(Settings.maxImageHeight), Settings.maxImageHeight)
        compare(findChild(child("size:Maximum Height"), "field").text,
            Number(Settings.maxImageHeight).toLocaleString(Qt.locale(), "f", 0))
    }
}
