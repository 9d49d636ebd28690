// The application with a description running that never ends (a stand-in model whose generation
// is held), quit once its main window is up: through Ctrl+Q, or through the menu's Quit item
// when GLINTRA_QUIT_BY is "menu".
#include "app/GlintraApp.h"
#include "app/Launch.h"
#include "common/Image.h"
#include "common/Resources.h"
#include "description/AltTextGenerator.h"
#include "tests/description/StandInBackend.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdlib>

namespace {
QObject* quitAction(QObject* window)
{
    for (QObject* child : window->findChildren<QObject*>())
        if (child->property("text").toString() == QLatin1String("Quit")
            && child->metaObject()->indexOfMethod("trigger()") >= 0)
            return child;
    return nullptr;
}

void quit()
{
    auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::topLevelWindows().value(0));
    if (!window || !QTest::qWaitForWindowActive(window)) std::exit(4);
    if (qEnvironmentVariable("GLINTRA_QUIT_BY") == QLatin1String("menu")) {
        QObject* action = quitAction(window);
        if (!action) std::exit(5);
        QMetaObject::invokeMethod(action, "trigger");
    } else {
        // A press alone: the window is gone before a release could reach it.
        QTest::keyPress(window, Qt::Key_Q, Qt::ControlModifier);
    }
}
} // namespace

int main(int argc, char* argv[])
{
    // A model folder the engine finds; the stand-in reads nothing from it.
    QTemporaryDir resources;
    for (const char* mode : { "smol-500m-4bit", "smol-2.2b-4bit-instruct" }) {
        QDir(resources.path()).mkpath(QString::fromLatin1(mode));
        QFile config(QDir(resources.path()).filePath(QString::fromLatin1(mode) + QStringLiteral("/config.json")));
        if (!config.open(QIODevice::WriteOnly)) return 6;
        config.write("{}");
    }
    const auto backend = std::make_shared<glintra::test::StandInBackend>();
    backend->holdGeneration();
    return glintra::runApplication(argc, argv, [&](glintra::GlintraApp& app) {
        glintra::Resources::setOverride(resources.path());
        auto* generator = new glintra::AltTextGenerator(backend, &app);
        QImage pixels(8, 6, QImage::Format_RGB32);
        pixels.fill(Qt::gray);
        (void)generator->generateDescription(*glintra::Image::fromQImage(pixels));
        QTimer::singleShot(0, &app, quit);
    });
}
