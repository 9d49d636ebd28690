#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace glintra {

// What a window asks of the application as a whole: the settings window and the
// About panel. Windows call these from their menus; the application answers the signals.
class ApplicationCommands : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    // The one instance, shared by every engine of the process.
    static ApplicationCommands& instance();
    static ApplicationCommands* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    Q_INVOKABLE void openSettings() { Q_EMIT settingsRequested(); }
    Q_INVOKABLE void showAbout() { Q_EMIT aboutRequested(); }

Q_SIGNALS:
    void settingsRequested();
    void aboutRequested();

private:
    ApplicationCommands() = default;
};

} // namespace glintra
