#include "common/Image.h"

#include <QFile>

#include <cstring>

#include <mutex>

namespace glintra {

void Image::initialiseVips()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("glintra") != 0) vips_error_exit("libvips could not start");
    });
}

std::optional<Image> Image::open(const QString& path)
{
    initialiseVips();
    const QByteArray file = QFile::encodeName(path);
    try {
        // Through a fresh source: libvips caches loads by file name, and a file that was
        // rewritten in place since the last open must give its new pixels.
        vips::VSource source = vips::VSource::new_from_file(file.constData());
        vips::VImage image = vips::VImage::new_from_source(source, "");
        if (image.width() <= 0 || image.height() <= 0) return std::nullopt;
        return Image(image);
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

std::optional<Image> Image::fromQImage(const QImage& source)
{
    if (source.isNull()) return std::nullopt;
    initialiseVips();
    const QImage rgba = source.convertToFormat(QImage::Format_RGBA8888);
    // Rows of a QImage may be padded; copy them into one tight buffer first.
    const int rowBytes = rgba.width() * 4;
    QByteArray pixels(rowBytes * rgba.height(), Qt::Uninitialized);
    for (int y = 0; y < rgba.height(); ++y)
        std::memcpy(pixels.data() + y * rowBytes, rgba.constScanLine(y), rowBytes);
    // copy_memory() would only reference a buffer made by new_from_memory(); the image must own its pixels.
    VipsImage* owned = vips_image_new_from_memory_copy(
        pixels.constData(), pixels.size(), rgba.width(), rgba.height(), 4, VIPS_FORMAT_UCHAR);
    if (!owned) {
        vips_error_clear();
        return std::nullopt;
    }
    vips::VImage image(owned);
    image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return Image(image);
}

} // namespace glintra
