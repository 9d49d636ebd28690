/*
 * Maps file extensions to ImageFormat values and tells which formats the compressor writes. All of
 * it comes from one table, formatRows, which row() indexes by the enum's integer value.
 */
#include "common/ImageFormat.h"

#include "common/Settings.h"

#include <QFileInfo>

#include <array>

namespace glintra {
namespace {

struct FormatRow {
    ImageFormat format;
    // A format with a single extension leaves the second slot as nullptr; the lookup skips it.
    std::array<const char*, 2> extensions;
    const char* qualityKey; // only the types the compressor writes have one
};

// The rows must stay in the enum's order, because row() indexes by the enum value; at() throws for
// an index of 7 or more.
constexpr std::array<FormatRow, 7> formatRows { {
    { ImageFormat::jpeg, { "jpg", "jpeg" }, keys::jpegQuality },
    { ImageFormat::png, { "png", nullptr }, keys::pngQuality },
    { ImageFormat::gif, { "gif", nullptr }, keys::gifQuality },
    { ImageFormat::heif, { "heif", "heic" }, keys::heifQuality },
    { ImageFormat::webp, { "webp", nullptr }, keys::webpQuality },
    { ImageFormat::tiff, { "tiff", "tif" }, nullptr },
    { ImageFormat::bmp, { "bmp", nullptr }, nullptr },
} };

const FormatRow& row(ImageFormat format) { return formatRows.at(static_cast<size_t>(format)); }

} // namespace

std::optional<ImageFormat> imageFormatForExtension(const QString& extension)
{
    // Lowered first, so "JPG" and "Jpeg" both match.
    const QString lower = extension.toLower();
    if (lower.isEmpty()) return std::nullopt;
    for (const FormatRow& r : formatRows)
        for (const char* candidate : r.extensions)
            if (candidate && lower == QLatin1String(candidate)) return r.format;
    return std::nullopt;
}

std::optional<ImageFormat> imageFormatOf(const QUrl& url)
{
    // suffix() is the text after the last dot, so "photo.tar.JPEG" gives "JPEG", which is jpeg.
    return imageFormatForExtension(QFileInfo(url.path()).suffix());
}

bool isCompressible(ImageFormat format) { return row(format).qualityKey != nullptr; }

std::vector<ImageFormat> compressibleFormats()
{
    std::vector<ImageFormat> formats;
    // In table order this gives jpeg, png, gif, heif and webp.
    for (const FormatRow& r : formatRows)
        if (r.qualityKey) formats.push_back(r.format);
    return formats;
}

const char* qualityKey(ImageFormat format) { return row(format).qualityKey; }

} // namespace glintra
