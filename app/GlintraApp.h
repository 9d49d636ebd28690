#pragma once

#include "app/AppDelegate.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QUrl>

class QWindow;

namespace glintra {

// The application: its QML engine and its two scenes, the main windows and the
// settings window, plus the About panel and the delegate. The windows' menus reach it
// through ApplicationCommands.
class GlintraApp : public QObject {
    Q_OBJECT

public:
    explicit GlintraApp(QObject* parent = nullptr);
    ~GlintraApp() override;

    QQmlApplicationEngine& engine() { return engine_; }
    AppDelegate& delegate() { return delegate_; }

    // Opens a new main window and returns it (null when the QML fails to load).
    QWindow* openMainWindow();
    // The main window scene's answer to a "glintra" link: raise the first main window
    // on screen, or open one when none is.
    Q_INVOKABLE void handleExternalEvent(const QUrl& url);
    // Arguments of a later launch, handed over by the single-instance socket.
    void receiveArguments(const QStringList& arguments);

    void openSettings();
    void showAbout();

private:
    QList<QWindow*> mainWindowsToKeepFirst() const;
    QWindow* createWindow(const QString& file, const QVariantMap& properties = {});

    QQmlApplicationEngine engine_;
    AppDelegate delegate_;
    QList<QPointer<QWindow>> mainWindows_;
    QPointer<QWindow> settingsWindow_;
    QPointer<QWindow> aboutWindow_;
};

} // namespace glintra
