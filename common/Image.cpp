/*
 * Reads image files through libvips and hands them out upright. readImageHeader opens a file once,
 * streaming, to learn its size, page count and orientation and to refuse oversized ones.
 * Image::open keeps that header with the path, and each later vips() or fitting() call decodes the
 * file anew, through loadUpright or a thumbnail loader. loadImageFile reads through a streaming
 * source when libvips has a source loader for the format, and otherwise reads the whole file into
 * a buffer. An image made by fromQImage holds its pixels in pixels_ and leaves path_ empty, which
 * is how the methods tell the two kinds apart.
 */
#include "common/Image.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace glintra {
namespace {

using vips::VImage;

constexpr char pagesField[] = "n-pages";

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

// Asks libvips whether any streaming loader recognises the file. It runs only inside
// readImageHeader's try block, which catches the vips::VError raised when the file cannot be
// opened as a source.
bool hasSourceLoader(const QString& path)
{
    const vips::VSource source = vips::VSource::new_from_file(nativePath(path).constData());
    const bool found = vips_foreign_find_load_source(source.get_source()) != nullptr;
    // A failed lookup leaves a message in libvips' error buffer; clearing it keeps that message
    // out of later error reports.
    vips_error_clear();
    return found;
}

int intField(const VImage& image, const char* field, int fallback)
{
    // get_typeof returns 0 for an absent field, so a single-page JPEG, which has no n-pages field,
    // reads as 1 page.
    return image.get_typeof(field) != 0 ? image.get_int(field) : fallback;
}

// EXIF orientations 5 to 8 include a quarter turn, so the width and height as shown trade places.
bool turnsSideways(int orientation) { return orientation >= 5 && orientation <= 8; }

// A multi-page load is one tall strip with the pages stacked top to bottom; this returns the same
// strip with each page turned upright.
VImage uprightPages(const VImage& image, int pages)
{
    if (pages <= 1) return image.autorot();
    // autorot knows nothing of pages: turn each one and stack them again.
    const int pageHeight = image.height() / pages;
    std::vector<VImage> turned;
    turned.reserve(static_cast<size_t>(pages));
    for (int page = 0; page < pages; ++page)
        turned.push_back(image.extract_area(0, page * pageHeight, image.width(), pageHeight).autorot());
    // With across set to 1, arrayjoin puts one image in each row, so the pages are stacked
    // vertically again.
    VImage stacked = VImage::arrayjoin(turned, VImage::option()->set("across", 1));
    // The page height is taken after turning: a 200×100 page turned sideways becomes 100×200, so
    // the page height becomes 200.
    stacked.set(VIPS_META_PAGE_HEIGHT, turned.front().height());
    return stacked;
}

} // namespace

void Image::initialiseVips()
{
    // call_once starts libvips once, even when several threads reach this at the same moment.
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("glintra") != 0) vips_error_exit("libvips could not start");
    });
}

// Takes ownership of options: they are handed to the load call, which consumes them, or deleted
// before either early throw.
VImage loadImageFile(const QString& path, bool sourceLoader, vips::VOption* options)
{
    Image::initialiseVips();
    // An empty option set lets the buffer path always add "buffer" and "out".
    if (!options) options = VImage::option();
    if (sourceLoader)
        return VImage::new_from_source(vips::VSource::new_from_file(nativePath(path).constData()), "", options);

    // Loaders without a streaming form (ImageMagick's, for BMP among others) read a buffer.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        delete options;
        throw vips::VError("cannot read file");
    }
    const QByteArray bytes = file.readAll();
    // Chooses a loader by sniffing the bytes; a null result means no loader knows the data.
    const char* loader = vips_foreign_find_load_buffer(bytes.constData(), static_cast<size_t>(bytes.size()));
    if (!loader) {
        delete options;
        throw vips::VError("not an image");
    }
    // The blob holds its own copy of the bytes, and this reference is dropped whether the load
    // succeeds or throws.
    VipsBlob* blob = vips_blob_copy(bytes.constData(), static_cast<size_t>(bytes.size()));
    VImage image;
    try {
        VImage::call(loader, options->set("buffer", blob)->set("out", &image));
    } catch (...) {
        vips_area_unref(VIPS_AREA(blob));
        throw;
    }
    vips_area_unref(VIPS_AREA(blob));
    return image;
}

std::optional<ImageHeader> readImageHeader(const QString& path)
{
    ImageHeader header;
    try {
        Image::initialiseVips();
        header.hasSourceLoader = hasSourceLoader(path);
        const VImage image
            = loadImageFile(path, header.hasSourceLoader, VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        // std::max turns a zero or negative n-pages into 1, so the pixel check below never
        // multiplies by zero.
        header.pages = std::max(1, intField(image, pagesField, 1));
        header.orientation = intField(image, VIPS_META_ORIENTATION, 1);
        header.width = image.width();
        header.height = image.height();
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
    // The product is taken in doubles so it cannot overflow int: 30000×30000 on one page is
    // 900,000,000 pixels, which is over the limit and refused.
    if (header.width <= 0 || header.height <= 0
        || double(header.width) * double(header.height) * double(header.pages) > maximumImagePixels)
        return std::nullopt;
    // The swap comes after the size check, which does not change the product.
    if (turnsSideways(header.orientation)) std::swap(header.width, header.height);
    return header;
}

VImage loadUpright(const QString& path, const ImageHeader& header, bool allPages)
{
    // Turning needs the pixels in any order; otherwise they stream top to bottom.
    const bool upright = header.orientation == 1;
    auto options = VImage::option()
                       ->set("access", upright ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM)
                       ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    const int pages = allPages ? header.pages : 1;
    // n set to -1 loads every page into one tall strip, which uprightPages then splits.
    if (pages > 1) options->set("n", -1);
    VImage image = loadImageFile(path, header.hasSourceLoader, options);
    return upright ? image : uprightPages(image, pages);
}

std::optional<Image> Image::open(const QString& path)
{
    const std::optional<ImageHeader> header = readImageHeader(path);
    if (!header) return std::nullopt;
    Image image;
    image.path_ = path;
    image.header_ = *header;
    image.width_ = header->width;
    image.height_ = header->height;
    return image;
}

VImage Image::vips() const
{
    // An empty path marks an image made from pixels, which are returned as they are held.
    if (path_.isEmpty()) return pixels_;
    try {
        return loadUpright(path_, header_, false);
    } catch (const vips::VError&) {
        vips_error_clear();
        // A file that no longer decodes gives a null VImage, with the error buffer cleared.
        return {};
    }
}

VImage Image::fitting(int longestEdge) const
{
    // For example, an 800×600 image asked to fit 1024 is returned whole, without shrinking.
    if (std::max(width_, height_) <= longestEdge) return vips();
    // Setting height to longestEdge makes the thumbnail fit a longestEdge square, and
    // VIPS_SIZE_DOWN only ever shrinks.
    auto options = VImage::option()->set("height", longestEdge)->set("size", VIPS_SIZE_DOWN);
    try {
        if (path_.isEmpty()) return pixels_.thumbnail_image(longestEdge, options);
        // Formats without a source loader are decoded in full, then shrunk.
        if (!header_.hasSourceLoader) return loadUpright(path_, header_, false).thumbnail_image(longestEdge, options);
        // Formats such as JPEG and WebP decode at a fraction of their size straight away.
        return VImage::thumbnail_source(
            vips::VSource::new_from_file(nativePath(path_).constData()), longestEdge, options);
    } catch (const vips::VError&) {
        vips_error_clear();
        return {};
    }
}

std::optional<Image> Image::fromQImage(const QImage& source)
{
    if (source.isNull()) return std::nullopt;
    initialiseVips();
    // RGBA8888 puts 4 bytes in each pixel, in R, G, B, A order, which matches the 4 uchar bands
    // below.
    const QImage rgba = source.convertToFormat(QImage::Format_RGBA8888);
    // Rows of a QImage may be padded; copy them into one tight buffer first.
    const int rowBytes = rgba.width() * 4;
    // For example, a 10 by 3 image needs 40 bytes a row and 120 bytes in all.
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
    Image image;
    // Tags the four bands as sRGB colour with alpha.
    image.pixels_ = VImage(owned).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    image.width_ = image.pixels_.width();
    image.height_ = image.pixels_.height();
    return image;
}

} // namespace glintra
