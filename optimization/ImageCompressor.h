#pragma once

#include "common/ImageFormat.h"
#include "optimization/OptimizationError.h"

#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

namespace glintra {

struct CompressionErrorWords {
    enum class Case {
        fileNotFound,
        fileNotWritable,
        invalidImage,
        destinationCreationFailed,
        imageRenderingFailed,
        compressionFailed,
        unsupportedFormat,
    };
    static constexpr Case encodingFailed = Case::compressionFailed;
    static constexpr const char* texts[] = {
        "Image file not found",
        "Image file is not writable",
        "Invalid or corrupted image",
        "Failed to create compression destination",
        "Failed to render image for compression",
        "Image compression failed",
        "Unsupported image format",
    };
};
using CompressionError = OptimizationError<CompressionErrorWords>;

// Re-encodes an image file in place at a per-format quality. Holds no state.
class ImageCompressor {
public:
    // The format the URL's extension names (any case) when the compressor writes it, or none.
    std::optional<ImageFormat> format(const QUrl& url) const;
    // The stored quality of the format, read at every call; 1.0 when unset.
    double quality(ImageFormat format) const;
    // Compresses the file in place; returns its byte sizes before and after.
    // Throws CompressionError, or a std::system_error when the final replace fails.
    std::pair<qint64, qint64> compressImage(const QUrl& url, ImageFormat format, double quality) const;
};

} // namespace glintra
