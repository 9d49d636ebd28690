#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>

class QWindow;

namespace glintra {

// The application: its QML engine and its two scenes, the main window and the
// settings window, plus the About panel. QML reaches it as `glintraApp`.
class GlintraApp : public QObject {
    Q_OBJECT

public:
    explicit GlintraApp(QObject* parent = nullptr);
    ~GlintraApp() override;

    QQmlApplicationEngine& engine() { return engine_; }

    // Opens a new main window and returns it (null when the QML fails to load).
    QWindow* openMainWindow();

    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void showAbout();

private:
    QWindow* createWindow(const QString& file, const QVariantMap& properties = {});

    QQmlApplicationEngine engine_;
    QPointer<QWindow> settingsWindow_;
    QPointer<QWindow> aboutWindow_;
};

} // namespace glintra
