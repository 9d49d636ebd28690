#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QUuid>

namespace glintra {

// Serves the rows' thumbnails to QML as "image://thumbnails/<row id>".
// The images live in one process-wide table, so every QML engine can draw any row.
class ThumbnailProvider : public QQuickImageProvider {
public:
    static constexpr const char* name = "thumbnails";

    ThumbnailProvider();

    static void insert(const QUuid& id, const QImage& image);
    static void remove(const QUuid& id);
    static QUrl source(const QUuid& id);

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace glintra
