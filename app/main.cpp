#include "app/GlintraApp.h"
#include "app/SingleInstance.h"

#include <QGuiApplication>
#include <QQuickStyle>
#include <QUrl>

namespace {
QStringList urlTexts(const QList<QUrl>& urls)
{
    QStringList texts;
    for (const QUrl& url : urls)
        texts.append(url.toString(QUrl::FullyEncoded));
    return texts;
}
} // namespace

int main(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // Paths are made absolute here: the running instance has another working folder.
    const QStringList forwarded = urlTexts(glintra::urlsFromArguments(arguments));

    glintra::SingleInstance instance;
    if (instance.handOver(forwarded)) return 0;

    QGuiApplication application(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Glintra"));
    QGuiApplication::setApplicationName(QStringLiteral("Glintra"));
    QGuiApplication::setDesktopFileName(QStringLiteral("glintra"));
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    glintra::GlintraApp app;
    instance.listen(); // without the socket this process simply runs on its own
    QObject::connect(
        &instance, &glintra::SingleInstance::argumentsReceived, &app, &glintra::GlintraApp::receiveArguments);

    if (!app.openMainWindow()) return 1;
    // Files given at launch: the window is on screen but its model is not loaded yet,
    // so they wait in the pending list for its start-up.
    if (!forwarded.isEmpty()) app.delegate().open(glintra::urlsFromArguments(forwarded));
    return QGuiApplication::exec();
}
