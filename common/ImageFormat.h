#pragma once

#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace glintra {

// The image file types the optimisers write. The compressor writes the first five (each
// with its own quality setting); a resize writes a file back in its own type, which may
// also be TIFF or BMP.
enum class ImageFormat { jpeg, png, gif, heif, webp, tiff, bmp };

// The type a file extension names (any case), or nothing.
std::optional<ImageFormat> imageFormatForExtension(const QString& extension);
// The type the extension of a file URL names, or nothing.
std::optional<ImageFormat> imageFormatOf(const QUrl& url);
// Whether the compressor writes the type; only these have a quality setting.
bool isCompressible(ImageFormat format);
// The types the compressor writes, in the order the settings window lists their qualities.
std::vector<ImageFormat> compressibleFormats();
// The settings key of a compressible type's quality ("jpegQuality", ...); nullptr otherwise.
const char* qualityKey(ImageFormat format);

} // namespace glintra
