#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace glintra {

// The values the application delegate shares with the main windows, touched on the
// main thread only: the pending list, the visibility flag and the announcement of
// received URLs. They sit in ui/ so a window need not know the delegate.
class OpenedURLs : public QObject {
    Q_OBJECT

public:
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

    // Announces file URLs received by the application; every main window hears it.
    void post(const QList<QUrl>& urls) { Q_EMIT receivedURLs(urls); }

Q_SIGNALS:
    void receivedURLs(const QList<QUrl>& urls);

private:
    OpenedURLs() = default;
};

} // namespace glintra
