/*
 * Process-wide test helpers. useTemporarySettings points every QSettings user and system path into
 * one temporary folder for the run. resetSettings empties the organisation and application store
 * kept there. waitUntil polls a condition while pumping the Qt event loop, so queued signals and
 * timers keep running during the wait.
 */
#include "tests/support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSettings>
#include <QThread>

#include <memory>

namespace glintra::test {
namespace {
std::unique_ptr<QTemporaryDir>& settingsDirectory()
{
    // Static, so the folder lives until the program exits; calling useTemporarySettings again
    // replaces it, and the old QTemporaryDir removes its folder when destroyed.
    static std::unique_ptr<QTemporaryDir> directory;
    return directory;
}
} // namespace

void useTemporarySettings()
{
    settingsDirectory() = std::make_unique<QTemporaryDir>();
    const QString path = settingsDirectory()->path();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, path + QStringLiteral("/system"));
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, path + QStringLiteral("/system"));
}

void resetSettings()
{
    QSettings settings(QStringLiteral("Glintra"), QStringLiteral("Glintra"));
    settings.clear();
    settings.sync();
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

} // namespace glintra::test
