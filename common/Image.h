#pragma once

#include <QImage>
#include <QString>

#include <vips/vips8>

#include <optional>

namespace glintra {

// Images above this many pixels (all frames together) are refused from their header, before
// any pixel is decoded: a small file can claim a size that would exhaust memory or time.
inline constexpr double maximumImagePixels = 500'000'000.0;

// What the header of an image file tells, read without decoding pixels.
struct ImageHeader {
    int width = 0; // as shown, after the stored orientation
    int height = 0; // of one page, as shown
    int pages = 1;
    int orientation = 1;
    bool hasSourceLoader = true; // false for formats read through ImageMagick (BMP, ICO, TGA...)
};

// Nothing when the file does not open as an image or holds more than maximumImagePixels.
std::optional<ImageHeader> readImageHeader(const QString& path);

// Decodes the file as it is now. libvips caches loads by file name, and files are rewritten in
// place under the same name, so every call reads through a fresh source (or buffer, for loaders
// without a streaming form). Throws vips::VError.
vips::VImage loadImageFile(const QString& path, bool hasSourceLoader, vips::VOption* options = nullptr);

// The whole image, every page of it when asked, upright; pixels stream from the file as far as
// the orientation allows. Throws vips::VError.
vips::VImage loadUpright(const QString& path, const ImageHeader& header, bool allPages);

// A decoded image as the application passes it around, upright as it is meant to be shown.
// An image opened from a file decodes it lazily, afresh and streaming at each use, so a huge
// photo is never held whole in memory; an image made from pixels holds them.
class Image {
public:
    // Nothing when the file does not open as an image or is too large (maximumImagePixels).
    static std::optional<Image> open(const QString& path);
    // An image made from pixels Qt holds (a row's thumbnail); nothing for a null image.
    static std::optional<Image> fromQImage(const QImage& image);

    int width() const { return width_; }
    int height() const { return height_; }
    // The first page's pixels, upright. A null image when the file no longer opens. Pixels of
    // a file may stream from it top to bottom: read them once, in order (or copy_memory()).
    vips::VImage vips() const;
    // The same, shrunk to fit longestEdge by longestEdge when larger (decoded at a reduced size
    // where the format allows, so a huge photo never exists whole in memory).
    vips::VImage fitting(int longestEdge) const;

    // Makes sure libvips is started; safe to call from any thread, any number of times.
    static void initialiseVips();

private:
    Image() = default;

    QString path_; // empty for an image made from pixels
    ImageHeader header_;
    vips::VImage pixels_; // of an image made from pixels
    int width_ = 0;
    int height_ = 0;
};

} // namespace glintra
