/*
 * Keeps one mutex-guarded map from row id to thumbnail, shared by every provider instance. The
 * list model inserts and removes entries, and QML engines read them through requestImage.
 */
#include "ui/ThumbnailProvider.h"

#include <QHash>
#include <QMutex>

namespace glintra {

namespace {
struct Table {
    QMutex mutex;
    QHash<QUuid, QImage> images;
};

Table& table()
{
    // A function-local static, so the table is built on first use.
    static Table instance;
    return instance;
}
} // namespace

ThumbnailProvider::ThumbnailProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

void ThumbnailProvider::insert(const QUuid& id, const QImage& image)
{
    QMutexLocker lock(&table().mutex);
    table().images.insert(id, image);
}

void ThumbnailProvider::remove(const QUuid& id)
{
    QMutexLocker lock(&table().mutex);
    table().images.remove(id);
}

QUrl ThumbnailProvider::source(const QUuid& id)
{
    return QUrl(QStringLiteral("image://%1/%2").arg(QLatin1String(name), id.toString(QUuid::WithoutBraces)));
}

QImage ThumbnailProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    QImage image;
    {
        // Image providers may be asked from QML's loader threads.
        QMutexLocker lock(&table().mutex);
        image = table().images.value(QUuid::fromString(id));
    }
    // Reports the stored size before any scaling; an unknown id gives a null image of size 0×0.
    if (size) *size = image.size();
    // Keeps the aspect ratio: a 50×50 thumbnail asked for at 100×40 comes back 40×40.
    if (!image.isNull() && requestedSize.isValid())
        image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace glintra
