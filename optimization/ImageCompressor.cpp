#include "optimization/ImageCompressor.h"

#include "common/Settings.h"
#include "optimization/ImageFile.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace glintra {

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
        // At full quality a lossy file keeps its pixels: only a lossless WebP is written
        // again, losslessly, and only when that is smaller.
        if (quality >= 1.0
            && (isLossy(format) || (format == ImageFormat::webp && !sourceQualityOf(file.path).losslessWebp))) {
            readHeader(file.path);
            return { sizeBefore, sizeBefore };
        }
        const vips::VImage image = loadForRewrite(file.path, readHeader(file.path));
        // Never a larger (or equal) file for the user's original: it then stays untouched.
        if (!rewriteInPlace(
                file, [&] { return forSharing(image); }, encoderSettings(format, quality), Replacement::whenSmaller))
            return { sizeBefore, sizeBefore };
        struct stat after { };
        if (::stat(QFile::encodeName(file.path).constData(), &after) != 0)
            throw CompressionError(CompressionError::Case::fileNotFound);
        return { sizeBefore, static_cast<qint64>(after.st_size) };
    } catch (const RewriteError& error) {
        throw CompressionError::at(error.step());
    }
}

} // namespace glintra
