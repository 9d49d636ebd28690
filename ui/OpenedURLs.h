#pragma once

#include <QList>
#include <QObject>
#include <QUrl>
#include <QVariantMap>

namespace glintra {

// The values the application delegate shares with the main windows, touched on the
// main thread only: the pending list, the visibility flag and the notification of
// received URLs. They sit in ui/ so a window need not know the delegate.
class OpenedURLs : public QObject {
    Q_OBJECT

public:
    static constexpr const char* receivedURLsNotification = "ReceivedURLsNotification";
    static constexpr const char* urlsKey = "URLs";

    static OpenedURLs& instance();

    // The file URLs of the open requests that no main window has taken yet, in their order:
    // they wait for a window whose model has loaded.
    QList<QUrl> pendingURLs;
    // A window has taken these files: they wait no longer (each once).
    void takePending(const QList<QUrl>& urls)
    {
        for (const QUrl& url : urls)
            pendingURLs.removeOne(url);
    }
    // Set while a main window's content is on screen.
    bool isMainWindowVisible = false;

    // Posts "ReceivedURLsNotification" with the user info; every main window hears it.
    void post(const QVariantMap& userInfo)
    {
        Q_EMIT notificationPosted(QString::fromLatin1(receivedURLsNotification), userInfo);
    }

Q_SIGNALS:
    void notificationPosted(const QString& name, const QVariantMap& userInfo);

private:
    OpenedURLs() = default;
};

} // namespace glintra
