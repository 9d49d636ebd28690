#include "app/GlintraApp.h"

#include <QGuiApplication>
#include <QQuickStyle>

int main(int argc, char* argv[])
{
    QGuiApplication application(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Glintra"));
    QGuiApplication::setApplicationName(QStringLiteral("Glintra"));
    QGuiApplication::setDesktopFileName(QStringLiteral("glintra"));
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    glintra::GlintraApp app;
    if (!app.openMainWindow()) return 1;
    return QGuiApplication::exec();
}
