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
        // libvips caches loads by file name, and a file rewritten in place since the last
        // open must give its new pixels: load through a fresh source where a loader reads
        // sources, else by name with the cached loads dropped (formats read through
        // ImageMagick, such as BMP, load by name only).
        vips::VSource source = vips::VSource::new_from_file(file.constData());
        vips::VImage image;
        if (vips_foreign_find_load_source(source.get_source())) {
            image = vips::VImage::new_from_source(source, "");
        } else {
            vips_error_clear();
            if (!vips_foreign_find_load(file.constData())) {
                vips_error_clear();
                return std::nullopt;
            }
            vips_cache_drop_all();
            image = vips::VImage::new_from_file(file.constData());
        }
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
