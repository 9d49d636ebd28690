/*
 * Builds the rows of processed images, their optimisation summary and square thumbnails.
 * makeThumbnail starts from a transparent square, crops the centred square of the pixels in
 * libvips, and shrinks it there when needed. It then normalises the result to 8-bit RGBA and
 * paints it with QPainter. Any libvips error leaves the transparent square.
 */
#include "ui/ProcessedImage.h"

#include <QPainter>

#include <cmath>

namespace glintra {

namespace {
// Binary megabytes: 1,048,576 bytes.
constexpr double bytesPerMegabyte = 1024.0 * 1024.0;
}

QString optimizationLine(const OptimizationInfo& info)
{
    // A compressed size equal to or above the original is reported as already optimised.
    if (info.compressedSize >= info.originalSize)
        return QStringLiteral("Already optimized: no further reduction possible");
    const double megabytes = double(info.compressedSize) / bytesPerMegabyte;
    // E.g. 4,194,304 down to 1,048,576 bytes gives "Optimized to: 1.0 MB (75% smaller)".
    const double saving = double(info.originalSize - info.compressedSize) / double(info.originalSize) * 100.0;
    return QStringLiteral("Optimized to: ") + QString::asprintf("%.1f", megabytes) + QStringLiteral(" MB (")
        + QString::asprintf("%.0f", saving) + QStringLiteral("% smaller)");
}

ProcessedImage ProcessedImage::make(QImage thumbnail, std::optional<QUrl> url)
{
    ProcessedImage row;
    // Each new row gets its own id.
    row.id = QUuid::createUuid();
    row.thumbnail = std::move(thumbnail);
    row.originalURL = std::move(url);
    return row;
}

ProcessedImage ProcessedImage::renamed(const QUrl& newURL) const
{
    ProcessedImage row = *this;
    // A new id lets the list treat the renamed row as a different row.
    row.id = QUuid::createUuid();
    row.originalURL = newURL;
    row.renamedFilename = newURL.fileName();
    return row;
}

// The thumbnail and originalURL take no part in equality.
bool ProcessedImage::operator==(const ProcessedImage& other) const
{
    return id == other.id && description == other.description && errorMessage == other.errorMessage
        && isProcessing == other.isProcessing && renamedFilename == other.renamedFilename
        && optimizationInfo == other.optimizationInfo;
}

QRectF thumbnailSourceSquare(double width, double height)
{
    // The centred square with the shorter side: 400×300 gives (50, 0, 300, 300), and 300×400 gives
    // (0, 50, 300, 300). A square image takes the second branch.
    if (width / height > 1) return { (width - height) * 0.5, 0, height, height };
    return { 0, (height - width) * 0.5, width, width };
}

QImage emptyThumbnail(double side)
{
    const int sidePixels = int(std::lround(side));
    QImage thumbnail(sidePixels, sidePixels, QImage::Format_ARGB32_Premultiplied);
    thumbnail.fill(Qt::transparent);
    return thumbnail;
}

QImage makeThumbnail(const Image& image, double side)
{
    const int sidePixels = int(std::lround(side));
    QImage thumbnail = emptyThumbnail(side);
    // A zero or negative size keeps the transparent square.
    if (image.width() <= 0 || image.height() <= 0) return thumbnail;
    try {
        // A file gone or changed since it was opened gives no pixels: an empty thumbnail.
        const vips::VImage pixels = image.vips();
        if (pixels.is_null()) return thumbnail;
        // Measured on the pixels themselves: a file replaced since it was opened may differ.
        const QRectF square = thumbnailSourceSquare(pixels.width(), pixels.height());
        // Crop in libvips, then scale the (small) square in Qt.
        vips::VImage cropped = pixels.crop(int(std::floor(square.x())), int(std::floor(square.y())),
            std::max(1, int(square.width())), std::max(1, int(square.height())));
        // Only shrinks here, e.g. a 300 px square for side 100 gives a scale of 1/3. A smaller
        // square is scaled up by the QPainter below.
        const double scale = side / square.width();
        if (scale < 1) cropped = cropped.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
        // Every colour space other than sRGB and B_W is converted to sRGB.
        if (cropped.interpretation() != VIPS_INTERPRETATION_sRGB && cropped.interpretation() != VIPS_INTERPRETATION_B_W)
            cropped = cropped.colourspace(VIPS_INTERPRETATION_sRGB);
        if (cropped.format() != VIPS_FORMAT_UCHAR) cropped = cropped.cast(VIPS_FORMAT_UCHAR);
        // Grey (with or without alpha) becomes RGB(A); alpha is kept.
        if (cropped.bands() == 1)
            cropped = cropped.bandjoin({ cropped, cropped });
        else if (cropped.bands() == 2)
            cropped = cropped.extract_band(0).bandjoin(
                { cropped.extract_band(0), cropped.extract_band(0), cropped.extract_band(1) });
        // RGB gets an opaque alpha band so every case ends with four 8-bit bands, matching
        // Format_RGBA8888.
        if (cropped.bands() == 3) cropped = cropped.bandjoin_const({ 255 });
        // Extra bands beyond four are dropped, keeping the first four.
        if (cropped.bands() > 4) cropped = cropped.extract_band(0, vips::VImage::option()->set("n", 4));
        size_t size = 0;
        // The QImage only views this buffer with a stride of width × 4, so the buffer must outlive
        // the painting.
        void* memory = cropped.write_to_memory(&size);
        const QImage source(static_cast<const uchar*>(memory), cropped.width(), cropped.height(), cropped.width() * 4,
            QImage::Format_RGBA8888);
        QPainter painter(&thumbnail);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        // Drawn over the whole square, scaled smoothly.
        painter.drawImage(QRectF(0, 0, sidePixels, sidePixels), source);
        painter.end();
        // Freed only after painter.end(), since source points into this memory.
        g_free(memory);
    } catch (const vips::VError&) {
        // A file whose pixels cannot be read gives an empty (transparent) thumbnail.
        vips_error_clear();
    }
    return thumbnail;
}

} // namespace glintra
