#pragma once

#include "common/ImageFormat.h"

#include <QString>
#include <QUrl>

#include <exception>
#include <optional>
#include <utility>

namespace glintra {

class CompressionError : public std::exception {
public:
    enum class Case {
        fileNotFound,
        fileNotWritable,
        invalidImage,
        destinationCreationFailed,
        imageRenderingFailed,
        compressionFailed,
        unsupportedFormat,
    };

    explicit CompressionError(Case errorCase)
        : case_(errorCase)
    {
    }
    Case errorCase() const { return case_; }
    QString errorDescription() const;
    const char* what() const noexcept override;
    bool operator==(const CompressionError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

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
