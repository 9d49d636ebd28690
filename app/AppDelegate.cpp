#include "app/AppDelegate.h"

#include "ui/OpenedURLs.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace glintra {

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent)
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
    shared.post({ { QString::fromLatin1(OpenedURLs::urlsKey), QVariant::fromValue(files) } });
    if (!shared.isMainWindowVisible) QDesktopServices::openUrl(QUrl(QString::fromLatin1(openLink)));
    QTimer::singleShot(closeExtraWindowsDelayMs, this, &AppDelegate::closeExtraWindows);
}

void AppDelegate::closeExtraWindows()
{
    // Qt lists the newest window first; the first window to keep is the oldest.
    QWindowList windows = QGuiApplication::allWindows();
    std::reverse(windows.begin(), windows.end());
    QList<QWindow*> candidates;
    for (QWindow* window : windows) {
        if (!window->isVisible() || window->parent()) continue;
        // A Qt Quick window without items has no content to speak of.
        if (auto* quick = qobject_cast<QQuickWindow*>(window); quick && quick->contentItem()->childItems().isEmpty())
            continue;
        const QString title = window->title().toLower();
        if (title.contains(QLatin1String("settings")) || title.contains(QLatin1String("preferences"))) continue;
        candidates.append(window);
    }
    for (qsizetype i = 1; i < candidates.size(); ++i)
        candidates[i]->close();
}

} // namespace glintra
