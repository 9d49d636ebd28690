// Saves pictures of the eye (loading, rest, active, drag, mid-cycle) and of each
// settings page as PNG files, so that a person can check how they look.
// Usage: glintra-ui-preview <output folder>. Uses private, temporary settings.
#include "tools/CommandLine.h"
#include "ui/QmlTypes.h"

#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// Runs a nested event loop for ms milliseconds so timers, animations and rendering move on; the
// shot timings below depend on this being real time.
void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Returns null and prints the QML errors when the component fails or its root is not a window; the
// caller owns the window and deletes it at the end.
QQuickWindow* create(QQmlEngine& engine, const QByteArray& qml)
{
    QQmlComponent component(&engine);
    // A name beside our QML files, so that their types resolve.
    component.setData(qml, glintra::qmlFileUrl(QStringLiteral("Preview.qml")));
    auto* window = qobject_cast<QQuickWindow*>(component.create());
    if (!window) std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return window;
}

bool save(QQuickWindow* window, const QDir& folder, const QString& name)
{
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    // grabWindow renders the current frame, so the picture shows the state reached after the
    // preceding wait.
    const bool saved = window->grabWindow().save(path);
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
    return saved;
}

} // namespace

int main(int argc, char* argv[])
{
    const glintra::tools::CommandLine line(argc, argv,
        "usage: glintra-ui-preview FOLDER\n"
        "Saves pictures of the eye in its poses and of each settings page as PNG files in FOLDER.\n",
        {}, 1, 1);
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QDir folder(QString::fromLocal8Bit(line.operands()[0].c_str()));
    folder.mkpath(QStringLiteral("."));

    // Both native and INI user settings point at the temporary folder, which is removed when
    // settingsFolder goes out of scope at the end of main.
    QTemporaryDir settingsFolder;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsFolder.path());

    QQmlEngine engine;
    glintra::registerQmlTypes(engine);
    bool ok = true;

    QQuickWindow* eyeWindow = create(engine, R"(
import QtQuick
import QtQuick.Window
import Glintra
Window {
    width: 240; height: 240; visible: true; color: "white"
    property alias eye: eye
    Eye { id: eye; anchors.centerIn: parent }
}
)");
    if (!eyeWindow) return 1;
    auto* eye = eyeWindow->property("eye").value<QQuickItem*>();
    auto* poser = eye->property("animator").value<QObject*>();

    struct Shot {
        const char* name;
        std::function<void()> setUp;
        int waitMs;
    };
    // Shots run in order and each builds on the state the previous one left, so reordering changes
    // the pictures; eye-3-rest, for example, ends the drag that eye-2 started.
    const Shot shots[] = {
        { "eye-1-loading", [] {}, 300 },
        { "eye-2-drag-before-load", [&] { eye->setProperty("dragOver", true); }, 300 },
        { "eye-3-rest",
            [&] {
                eye->setProperty("dragOver", false);
                eye->setProperty("modelLoaded", true);
                eye->setProperty("fadedIn", true);
            },
            1000 },
        { "eye-4-active-hover", [&] { poser->setProperty("pointerInside", true); }, 700 },
        { "eye-5-drag",
            [&] {
                poser->setProperty("pointerInside", false);
                eye->setProperty("dragOver", true);
            },
            700 },
        { "eye-6-busy-0.6s",
            [&] {
                eye->setProperty("dragOver", false);
                // The 700 ms wait lets the drag pose settle before processing starts, so the busy
                // names count from processingQueue: 600 ms, then 600 + 900 = 1500, then 1500 + 600
                // = 2100.
                wait(700);
                eye->setProperty("processingQueue", true);
            },
            600 },
        { "eye-7-busy-1.5s", [] {}, 900 },
        { "eye-8-busy-2.1s", [] {}, 600 },
    };
    for (const Shot& shot : shots) {
        shot.setUp();
        wait(shot.waitMs);
        // save comes first so every shot is written even after an earlier failure; ok && save
        // would skip it.
        ok = save(eyeWindow, folder, QString::fromLatin1(shot.name)) && ok;
    }

    QQuickWindow* settings = create(engine, R"(
import QtQuick
import Glintra
SettingsWindow { visible: true }
)");
    if (!settings) return 1;
    auto* view = settings->property("view").value<QObject*>();
    auto* model = view->property("model").value<QObject*>();
    // Selecting a section switches the page; 300 ms lets it lay out before the grab.
    auto showPage = [&](const char* section, const char* name) {
        model->setProperty("selectedSection", QString::fromLatin1(section));
        wait(300);
        ok = save(settings, folder, QString::fromLatin1(name)) && ok;
    };
    showPage("Image Description", "settings-1-image-description");
    showPage("File Renaming", "settings-2-file-renaming");
    showPage("Image Compression", "settings-3-image-compression");

    auto* settingsObject = engine.singletonInstance<QObject*>(qmlTypeId("Glintra", 1, 0, "Settings"));
    settingsObject->setProperty("enableImageCompression", true);
    settingsObject->setProperty("enableImageResize", true);
    settingsObject->setProperty("jpegQuality", 0.85);
    settingsObject->setProperty("maxImageWidth", 2345.6);
    wait(300);
    ok = save(settings, folder, QStringLiteral("settings-4-compression-on")) && ok;
    auto* scroll = view->property("scrollView").value<QObject*>();
    // Scrolls to the bottom with contentY = contentHeight − height, held at 0 when the content
    // fits; without a scroll view the shot is still saved unscrolled.
    if (auto* flickable = scroll ? scroll->property("contentItem").value<QObject*>() : nullptr) {
        const double contentHeight = flickable->property("contentHeight").toDouble();
        const double height = flickable->property("height").toDouble();
        flickable->setProperty("contentY", std::max(0.0, contentHeight - height));
    }
    wait(300);
    ok = save(settings, folder, QStringLiteral("settings-5-compression-on-scrolled")) && ok;

    delete settings;
    delete eyeWindow;
    // Any failed save makes the exit status 1.
    return ok ? 0 : 1;
}
