#include "app/GlintraApp.h"

#include "app/SingleInstance.h"
#include "ui/ApplicationCommands.h"
#include "ui/ContentView.h"
#include "ui/QmlTypes.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QWindow>

#include <algorithm>

namespace glintra {

namespace {
// What later launches hand over; silent unless QT_LOGGING_RULES turns "glintra.instance.info" on.
Q_LOGGING_CATEGORY(instanceLog, "glintra.instance", QtWarningMsg)
} // namespace

GlintraApp::GlintraApp(QObject* parent)
    : QObject(parent)
    , delegate_([this] { return mainWindowsToKeepFirst(); })
{
    registerQmlTypes(engine_);
    connect(&ApplicationCommands::instance(), &ApplicationCommands::settingsRequested, this, &GlintraApp::openSettings);
    connect(&ApplicationCommands::instance(), &ApplicationCommands::aboutRequested, this, &GlintraApp::showAbout);
    // Qt.quit() from the menu ends the application (queued: the menu finishes its work first).
    connect(&engine_, &QQmlEngine::quit, QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    // The delegate opens "glintra://open" to bring a main window up; it lands here.
    QDesktopServices::setUrlHandler(QStringLiteral("glintra"), this, "handleExternalEvent");
}

GlintraApp::~GlintraApp()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("glintra"));
    for (const QPointer<QWindow>& window : mainWindows_)
        delete window;
    delete settingsWindow_;
    delete aboutWindow_;
}

QWindow* GlintraApp::createWindow(const QString& file, const QVariantMap& properties)
{
    QQmlComponent component(&engine_, qmlFileUrl(file));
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

QList<QWindow*> GlintraApp::mainWindowsToKeepFirst() const
{
    // A window with its model loaded has taken the files already; the others, oldest first.
    QList<QWindow*> windows;
    for (const QPointer<QWindow>& window : mainWindows_)
        if (window) windows.append(window);
    std::stable_partition(windows.begin(), windows.end(), [](QWindow* window) {
        const auto* view = qobject_cast<ContentView*>(window->property("contentView").value<QObject*>());
        return view && view->isModelLoaded();
    });
    return windows;
}

QWindow* GlintraApp::openMainWindow()
{
    QWindow* window = createWindow(QStringLiteral("MainWindow.qml"));
    if (!window) return nullptr;
    connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
        if (!visible) window->deleteLater();
    });
    mainWindows_.removeAll(nullptr);
    mainWindows_.append(window);
    window->show();
    return window;
}

void GlintraApp::handleExternalEvent(const QUrl& url)
{
    Q_UNUSED(url); // nothing reads the link's host or path
    mainWindows_.removeAll(nullptr);
    for (const QPointer<QWindow>& window : mainWindows_) {
        if (window->isVisible()) {
            window->raise();
            window->requestActivate();
            return;
        }
    }
    openMainWindow();
}

void GlintraApp::receiveArguments(const QStringList& arguments)
{
    qCInfo(instanceLog).noquote() << "handed over:" << arguments.join(QLatin1Char(' '));
    const QList<QUrl> urls = urlsFromArguments(arguments);
    const auto isFile = [](const QUrl& url) { return url.scheme() == QLatin1String("file"); };
    const auto isLink = [](const QUrl& url) { return url.scheme() == QLatin1String("glintra"); };
    // A launch without files asks for a main window, as the application's own link does.
    if (std::none_of(urls.begin(), urls.end(), isFile) || std::any_of(urls.begin(), urls.end(), isLink))
        handleExternalEvent(QUrl(QString::fromLatin1(AppDelegate::openLink)));
    delegate_.open(urls);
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
        aboutWindow_ = createWindow(
            QStringLiteral("AboutWindow.qml"), { { QStringLiteral("version"), QStringLiteral(GLINTRA_VERSION) } });
    if (!aboutWindow_) return;
    aboutWindow_->show();
    aboutWindow_->raise();
    aboutWindow_->requestActivate();
}

} // namespace glintra
