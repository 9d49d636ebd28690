/*
 * Keeps only the file URLs from an open request, adds them to the shared OpenedURLs pending list
 * and posts them, and opens the application's own link when no main window is visible. After a
 * delay, closeExtraWindows keeps the first visible window the callback returns and closes the
 * others.
 */
#include "app/AppDelegate.h"

#include "ui/OpenedURLs.h"

#include <QDesktopServices>
#include <QTimer>
#include <QWindow>

#include <utility>

namespace glintra {

AppDelegate::AppDelegate(MainWindows mainWindows, QObject* parent)
    : QObject(parent)
    , mainWindows_(std::move(mainWindows))
{
}

void AppDelegate::open(const QList<QUrl>& urls)
{
    QList<QUrl> files;
    for (const QUrl& url : urls)
        if (url.scheme() == QLatin1String("file")) files.append(url);
    if (files.isEmpty()) return;

    OpenedURLs& shared = OpenedURLs::instance();
    shared.pendingURLs += files;
    shared.post(files);
    if (!shared.isMainWindowVisible) QDesktopServices::openUrl(QUrl(QString::fromLatin1(openLink)));
    QTimer::singleShot(closeExtraWindowsDelayMs, this, &AppDelegate::closeExtraWindows);
}

void AppDelegate::closeExtraWindows()
{
    QList<QWindow*> shown;
    for (QWindow* window : mainWindows_())
        if (window && window->isVisible()) shown.append(window);
    // Starts at 1 because the callback orders the window to keep first.
    for (qsizetype i = 1; i < shown.size(); ++i)
        shown[i]->close();
}

} // namespace glintra
