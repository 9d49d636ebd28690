/*
 * Renders a bundled SVG in a chosen colour. Every "currentColor" in the file's text becomes the
 * tint as #rrggbb, and the drawing is centred in a transparent image of the requested size.
 * requestImage only splits the id into name and colour. render returns a null image when any check
 * fails.
 */
#include "ui/TintedSvgImageProvider.h"

#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

namespace glintra {

TintedSvgImageProvider::TintedSvgImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QImage TintedSvgImageProvider::render(const QString& name, const QColor& tint, const QSize& requestedSize)
{
    // Names come from our own QML, but keep them to plain file names all the same.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
    if (!plainName.match(name).hasMatch() || !tint.isValid()) return {};

    QFile file(QStringLiteral(":/glintra/images/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray svg = file.readAll();
    // A plain text substitution, so it reaches every occurrence anywhere in the file.
    svg.replace("currentColor", tint.name(QColor::HexRgb).toLatin1());

    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return {};
    const QSizeF natural = renderer.viewBoxF().size();
    QSize target = requestedSize;
    // A missing side follows the view box's ratio. With a natural size of 24×16 and a requested
    // height of 32, the width becomes round(24×32/16) = 48. With neither side set, the natural
    // size is used.
    if (target.width() <= 0 && target.height() <= 0)
        target = natural.toSize();
    else if (target.width() <= 0)
        target.setWidth(qRound(natural.width() * target.height() / natural.height()));
    else if (target.height() <= 0)
        target.setHeight(qRound(natural.height() * target.width() / natural.width()));

    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Fit with the aspect ratio kept, centred.
    QSizeF fitted = natural.scaled(QSizeF(target), Qt::KeepAspectRatio);
    QRectF bounds(QPointF((target.width() - fitted.width()) / 2, (target.height() - fitted.height()) / 2), fitted);
    renderer.render(&painter, bounds);
    return image;
}

QImage TintedSvgImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
    QImage image;
    // The last slash splits name from colour, and slash > 0 requires a non-empty name:
    // "EyeIris/007aff" renders EyeIris in #007aff.
    if (slash > 0) image = render(id.left(slash), QColor(QLatin1Char('#') + id.mid(slash + 1)), requestedSize);
    if (size) *size = image.size();
    return image;
}

} // namespace glintra
