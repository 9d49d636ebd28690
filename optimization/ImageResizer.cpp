#include "optimization/ImageResizer.h"

#include "common/Settings.h"
#include "optimization/ImageFile.h"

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

int wholePixels(double size) { return std::max(1, static_cast<int>(std::lround(size))); }

// Puts the image, scaled to width by height, in the file's place, in the type that the file's
// own extension names, at full quality.
void writeScaled(const ImageFile& file, const ImageHeader& header, const QString& extension, int width, int height)
{
    rewriteInPlace(
        file, [&] { return forSharing(loadScaled(file.path, header, width, height)); },
        highestQualitySettings(encodingForExtension(extension)), Replacement::always);
}

} // namespace

std::pair<double, double> ImageResizer::maxDimensions() const
{
    return { orDefault(Settings::maxImageWidth()), orDefault(Settings::maxImageHeight()) };
}

void ImageResizer::resizeImage(const QUrl& url, double maxWidth, double maxHeight) const
{
    try {
        const ImageFile file = ImageFile::at(url);
        const ImageHeader header = readHeader(file.path);
        const double width = header.width;
        const double height = header.height;
        // Never enlarged.
        if (width <= maxWidth && height <= maxHeight) return;

        const double scale = std::min(maxWidth / width, maxHeight / height);
        const int targetWidth = wholePixels(width * scale);
        const int targetHeight = wholePixels(height * scale);
        writeScaled(file, header, QFileInfo(url.path()).suffix().toLower(), targetWidth, targetHeight);
    } catch (const RewriteError& error) {
        throw ResizeError::at(error.step());
    }
}

} // namespace glintra
