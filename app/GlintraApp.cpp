#include "app/GlintraApp.h"

#include "ui/QmlTypes.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QWindow>

namespace glintra {

GlintraApp::GlintraApp(QObject* parent)
    : QObject(parent)
{
    registerQmlTypes(engine_);
    engine_.rootContext()->setContextProperty(QStringLiteral("glintraApp"), this);
}

GlintraApp::~GlintraApp()
{
    delete settingsWindow_;
    delete aboutWindow_;
}

QWindow* GlintraApp::createWindow(const QString& file, const QVariantMap& properties)
{
    QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/glintra/qml/") + file));
    QObject* object = component.createWithInitialProperties(properties);
    auto* window = qobject_cast<QWindow*>(object);
    if (!window) {
        qWarning().noquote() << component.errorString();
        delete object;
        return nullptr;
    }
    // Windows belong to the application, not to the engine's garbage collector.
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    window->setParent(nullptr);
    return window;
}

QWindow* GlintraApp::openMainWindow()
{
    QWindow* window = createWindow(QStringLiteral("MainWindow.qml"));
    if (!window) return nullptr;
    connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
        if (!visible) window->deleteLater();
    });
    window->show();
    return window;
}

void GlintraApp::openSettings()
{
    if (!settingsWindow_) settingsWindow_ = createWindow(QStringLiteral("SettingsWindow.qml"));
    if (!settingsWindow_) return;
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->requestActivate();
}

void GlintraApp::showAbout()
{
    if (!aboutWindow_)
        aboutWindow_ = createWindow(QStringLiteral("AboutWindow.qml"), {{QStringLiteral("version"), QStringLiteral(GLINTRA_VERSION)}});
    if (!aboutWindow_) return;
    aboutWindow_->show();
    aboutWindow_->raise();
    aboutWindow_->requestActivate();
}

} // namespace glintra
