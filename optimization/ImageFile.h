#pragma once

#include "common/Image.h"
#include "optimization/Encoder.h"

#include <QString>
#include <QUrl>

#include <vips/vips8>

#include <exception>
#include <functional>
#include <sys/stat.h>
#include <vector>

namespace glintra {

// Where an in-place rewrite stopped; the compressor and the resizer each turn this into
// their own error, in the same order as their cases.
enum class RewriteStep {
    fileNotFound,
    fileNotWritable,
    invalidImage,
    destinationCreationFailed,
    imageRenderingFailed,
    encodingFailed,
};

class RewriteError : public std::exception {
public:
    explicit RewriteError(RewriteStep step)
        : step_(step)
    {
    }
    RewriteStep step() const { return step_; }
    const char* what() const noexcept override { return "image rewrite failed"; }

private:
    RewriteStep step_;
};

// An image file about to be rewritten in place.
struct ImageFile {
    QString path; // the file itself: a symbolic link is followed, so the link stays
    struct stat status; // of the file before the rewrite

    // Throws RewriteError (fileNotFound, fileNotWritable) when the URL names no file
    // that can be rewritten.
    static ImageFile at(const QUrl& url);
};

// Throws RewriteError(invalidImage) for a file that does not open as an image or is
// larger than maximumImagePixels.
ImageHeader readHeader(const QString& path);

// The whole image, every page of it, upright; pixels stream from the file as far as the
// orientation allows. Throws RewriteError(invalidImage).
vips::VImage loadForRewrite(const QString& path, const ImageHeader& header);

// The image scaled to exactly width by height per page (as shown), upright; large JPEGs
// are shrunk while they are decoded. Throws RewriteError(invalidImage).
vips::VImage loadScaled(const QString& path, const ImageHeader& header, int width, int height);

// Pixels in sRGB with no colour profile attached, for viewing anywhere.
vips::VImage forSharing(const vips::VImage& image);

// Whether a new file takes the old one's place whatever its size, or only when smaller.
enum class Replacement { always, whenSmaller };

// Writes the rendered image to a temporary sibling of the file and puts it in the file's place
// as the rule says; returns whether it did (otherwise the file is not touched at all). Throws
// RewriteError, or std::system_error when the final rename fails.
bool rewriteInPlace(const ImageFile& file, const std::function<vips::VImage()>& render, const EncoderSettings& settings,
    Replacement replacement);
// The same with settings to try in turn while the new file is not smaller (whenSmaller).
bool rewriteInPlace(const ImageFile& file, const std::function<vips::VImage()>& render,
    const std::vector<EncoderSettings>& tries, Replacement replacement);

} // namespace glintra
