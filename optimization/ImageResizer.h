#pragma once

#include "optimization/OptimizationError.h"

#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

namespace glintra {

struct ResizeErrorWords {
    enum class Case {
        fileNotFound,
        fileNotWritable,
        invalidImage,
        destinationCreationFailed,
        imageRenderingFailed,
        resizeFailed,
        unsupportedFormat,
    };
    static constexpr Case encodingFailed = Case::resizeFailed;
    static constexpr const char* texts[] = {
        "Image file not found",
        "Image file is not writable",
        "Invalid or corrupted image",
        "Failed to create resize destination",
        "Failed to render image for resizing",
        "Image resize failed",
        "Unsupported image format",
    };
};
using ResizeError = OptimizationError<ResizeErrorWords>;

// Scales an image file down in place to fit a maximum size. Holds no state.
class ImageResizer {
public:
    // The maximum width and height from the settings, read at every call; 0 (unset) gives 2000.
    std::pair<double, double> maxDimensions() const;
    // Scales the file in place when it exceeds a limit; returns whether it wrote the file.
    // With a compression quality below 1 the scaled image is written once, at that quality,
    // and only when that makes the file smaller; without one it keeps its look (see
    // resizeSettings), and a JPEG, HEIF or lossy WebP file is never made larger. Throws
    // ResizeError, or a std::system_error when the final replace fails.
    bool resizeImage(const QUrl& url, double maxWidth, double maxHeight,
        std::optional<double> compressionQuality = std::nullopt) const;
};

} // namespace glintra
