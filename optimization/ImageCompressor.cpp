#include "optimization/ImageCompressor.h"

#include "common/Settings.h"
#include "optimization/ImageFile.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <sys/stat.h>

namespace glintra {
namespace {

CompressionError::Case compressionCase(RewriteStep step)
{
    switch (step) {
    case RewriteStep::fileNotFound:
        return CompressionError::Case::fileNotFound;
    case RewriteStep::fileNotWritable:
        return CompressionError::Case::fileNotWritable;
    case RewriteStep::invalidImage:
        return CompressionError::Case::invalidImage;
    case RewriteStep::destinationCreationFailed:
        return CompressionError::Case::destinationCreationFailed;
    case RewriteStep::imageRenderingFailed:
        return CompressionError::Case::imageRenderingFailed;
    case RewriteStep::encodingFailed:
        return CompressionError::Case::compressionFailed;
    }
    return CompressionError::Case::compressionFailed;
}

const char* descriptionOf(CompressionError::Case errorCase)
{
    switch (errorCase) {
    case CompressionError::Case::fileNotFound:
        return "Image file not found";
    case CompressionError::Case::fileNotWritable:
        return "Image file is not writable";
    case CompressionError::Case::invalidImage:
        return "Invalid or corrupted image";
    case CompressionError::Case::destinationCreationFailed:
        return "Failed to create compression destination";
    case CompressionError::Case::imageRenderingFailed:
        return "Failed to render image for compression";
    case CompressionError::Case::compressionFailed:
        return "Image compression failed";
    case CompressionError::Case::unsupportedFormat:
        return "Unsupported image format";
    }
    return "";
}

} // namespace

QString CompressionError::errorDescription() const { return QString::fromLatin1(descriptionOf(case_)); }

const char* CompressionError::what() const noexcept { return descriptionOf(case_); }

std::optional<ImageFormat> ImageCompressor::format(const QUrl& url) const
{
    const std::optional<ImageFormat> format = imageFormatOf(url);
    if (!format || !isCompressible(*format)) return std::nullopt;
    return format;
}

double ImageCompressor::quality(ImageFormat format) const
{
    const double stored = Settings::quality(format);
    // A stored 0 counts as unset.
    return stored == 0.0 ? 1.0 : stored;
}

std::pair<qint64, qint64> ImageCompressor::compressImage(const QUrl& url, ImageFormat format, double quality) const
{
    try {
        const ImageFile file = ImageFile::at(url);
        const qint64 sizeBefore = file.status.st_size;
        const vips::VImage image = loadForRewrite(file.path, readHeader(file.path));
        // Never a larger (or equal) file for the user's original: it then stays untouched.
        if (!rewriteInPlace(
                file, [&] { return forSharing(image); }, encoderSettings(format, quality),
                Replacement::whenSmaller))
            return { sizeBefore, sizeBefore };
        struct stat after { };
        if (::stat(QFile::encodeName(file.path).constData(), &after) != 0)
            throw CompressionError(CompressionError::Case::fileNotFound);
        return { sizeBefore, static_cast<qint64>(after.st_size) };
    } catch (const RewriteError& error) {
        throw CompressionError(compressionCase(error.step()));
    }
}

} // namespace glintra
