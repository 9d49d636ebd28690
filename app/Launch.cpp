#include "app/Launch.h"

#include "app/GlintraApp.h"
#include "app/SingleInstance.h"
#include "description/ModelWorkers.h"

#include <QGuiApplication>
#include <QQuickStyle>
#include <QThreadPool>
#include <QUrl>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace glintra {

namespace {
constexpr int largeBlockBytes = 1 << 20;

QStringList urlTexts(const QList<QUrl>& urls)
{
    QStringList texts;
    for (const QUrl& url : urls)
        texts.append(url.toString(QUrl::FullyEncoded));
    return texts;
}
} // namespace

int runApplication(int argc, char* argv[], const std::function<void(GlintraApp&)>& started)
{
    // Decoded photos are large blocks freed on worker threads. With glibc's sliding threshold
    // they soon come from the heap arenas, which keep them after a batch; a fixed threshold maps
    // each one and gives it back when freed.
    mallopt(M_MMAP_THRESHOLD, largeBlockBytes);
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // Paths are made absolute here: the running instance has another working folder.
    const QStringList forwarded = urlTexts(urlsFromArguments(arguments));

    SingleInstance instance;
    const SingleInstance::Claim claim = instance.claim();
    if (claim == SingleInstance::Claim::running) {
        if (instance.handOver(forwarded)) return 0;
        std::fputs("Glintra is already running, but it could not be reached.\n", stderr);
        return 1;
    }

    int code = 0;
    {
        QGuiApplication application(argc, argv);
        QGuiApplication::setOrganizationName(QStringLiteral("Glintra"));
        QGuiApplication::setApplicationName(QStringLiteral("Glintra"));
        QGuiApplication::setDesktopFileName(QStringLiteral("glintra"));
        QQuickStyle::setStyle(QStringLiteral("Fusion"));

        // Listening before anything slow, so a launch right after this one is not kept waiting.
        // Without the lock or the socket this process simply runs on its own.
        if (claim == SingleInstance::Claim::first) instance.listen();
        GlintraApp app;
        QObject::connect(&instance, &SingleInstance::argumentsReceived, &app, &GlintraApp::receiveArguments);

        if (!app.openMainWindow()) return 1;
        // Files given at launch: the window is on screen but its model is not loaded yet,
        // so they wait in the pending list for its start-up.
        if (!forwarded.isEmpty()) app.delegate().open(urlsFromArguments(forwarded));
        if (started) started(app);
        code = QGuiApplication::exec();
        // A launch from now on starts a new instance rather than handing its files to this one.
        instance.close();
    } // the windows and their engines go, then the application, which waits for file work still
      // running on Qt's shared pool

    // The model's work still running is abandoned; waiting for it (or destroying what it uses)
    // would keep a quit application alive for as long as a description takes.
    if (modelWorkers().activeThreadCount() > 0) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

} // namespace glintra
