/*
 * Scales an image file in place when it is larger than the width and height limits, keeping its
 * aspect ratio. The limits come from the settings, where 0 means 2000. Encoder settings are chosen
 * in one of two ways. A compression quality below 1 gives a single try that is kept only when
 * smaller. Otherwise the settings follow the source's own quality, with an optional smaller second
 * try.
 */
#include "optimization/ImageResizer.h"

#include "common/Settings.h"
#include "optimization/ImageFile.h"
#include "optimization/SourceQuality.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace glintra {
namespace {

// The settings window's default for both limits; an unset key reads as 0.
constexpr double defaultMaximumDimension = 2000.0;

// The type a resized file is written in, by its own extension; what has no encoder
// becomes JPEG.
Encoding encodingForExtension(const QString& extension)
{
    return imageFormatForExtension(extension).value_or(ImageFormat::jpeg);
}

double orDefault(double stored) { return stored == 0.0 ? defaultMaximumDimension : stored; }

// Rounds to the nearest pixel, never below 1; 0.4 becomes 1.
int wholePixels(double size) { return std::max(1, static_cast<int>(std::lround(size))); }

} // namespace

std::pair<double, double> ImageResizer::maxDimensions() const
{
    return { orDefault(Settings::maxImageWidth()), orDefault(Settings::maxImageHeight()) };
}

bool ImageResizer::resizeImage(
    const QUrl& url, double maxWidth, double maxHeight, std::optional<double> compressionQuality) const
{
    try {
        const ImageFile file = ImageFile::at(url);
        const ImageHeader header = readHeader(file.path);
        const double width = header.width;
        const double height = header.height;
        // Never enlarged.
        if (width <= maxWidth && height <= maxHeight) return false;

        // For 4000x3000 within 2000x2000 the scale is min(0.5, 0.667) = 0.5, which gives
        // 2000x1500.
        const double scale = std::min(maxWidth / width, maxHeight / height);
        const int targetWidth = wholePixels(width * scale);
        const int targetHeight = wholePixels(height * scale);
        // The extension comes from the URL itself, so a link's own name decides, not its target's.
        const Encoding encoding = encodingForExtension(QFileInfo(url.path()).suffix().toLower());
        const auto render = [&] { return forSharing(loadScaled(file.path, header, targetWidth, targetHeight)); };

        if (compressionQuality && *compressionQuality < 1.0 && isCompressible(encoding))
            return rewriteInPlace(
                file, render, encoderSettings(encoding, *compressionQuality), Replacement::whenSmaller);

        const SourceQuality source = sourceQualityOf(file.path);
        std::vector<EncoderSettings> tries { resizeSettings(encoding, source) };
        const std::optional<EncoderSettings> smaller = smallerResizeSettings(encoding, source);
        // A second try identical to the first would only repeat the same write, so it is dropped.
        if (smaller && *smaller != tries.front()) tries.push_back(*smaller);
        // Types with no smaller try always take the scaled file; lossy ones keep it only when it
        // is smaller, else false.
        return rewriteInPlace(file, render, tries, smaller ? Replacement::whenSmaller : Replacement::always);
    } catch (const RewriteError& error) {
        // Each rewrite step maps to the resize error of the same position.
        throw ResizeError::at(error.step());
    }
}

} // namespace glintra
