/*
 * Turns a file URL into a writable real file, checks and loads its image, and rewrites the file
 * through a temporary sibling. ImageFile::at resolves and stats the file. readHeader checks that
 * it opens as an image. loadForRewrite or loadScaled give the pixels, and forSharing turns them
 * into sRGB without a profile. Callers wrap these in a render callback for rewriteInPlace, which
 * runs it once for each try of encoder settings. Every failure becomes a RewriteError naming its
 * step. The status taken by at is both the size to beat and what finish receives.
 */
#include "optimization/ImageFile.h"

#include "common/Image.h"
#include "optimization/TemporarySibling.h"

#include <QFile>
#include <QFileInfo>

#include <optional>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace glintra {
namespace {

using vips::VImage;

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

} // namespace

ImageFile ImageFile::at(const QUrl& url)
{
    const QString given = url.toLocalFile();
    // A URL that names no local file gives an empty string here.
    if (given.isEmpty()) throw RewriteError(RewriteStep::fileNotFound);
    // A symbolic link is followed: the file it names is rewritten and the link stays.
    const QString path = QFileInfo(given).canonicalFilePath();
    // The canonical path is empty when the file does not exist, so a dangling link also ends here.
    if (path.isEmpty()) throw RewriteError(RewriteStep::fileNotFound);
    if (::access(nativePath(path).constData(), W_OK) != 0) throw RewriteError(RewriteStep::fileNotWritable);
    ImageFile file { path, {} };
    // This status is taken before anything is written; the whenSmaller comparison in
    // rewriteInPlace uses its st_size.
    if (::stat(nativePath(path).constData(), &file.status) != 0) throw RewriteError(RewriteStep::fileNotFound);
    return file;
}

ImageHeader readHeader(const QString& path)
{
    const std::optional<ImageHeader> header = readImageHeader(path);
    if (!header) throw RewriteError(RewriteStep::invalidImage);
    return *header;
}

VImage loadForRewrite(const QString& path, const ImageHeader& header)
{
    try {
        return loadUpright(path, header, true);
    } catch (const vips::VError&) {
        vips_error_clear();
        throw RewriteError(RewriteStep::invalidImage);
    }
}

VImage loadScaled(const QString& path, const ImageHeader& header, int width, int height)
{
    // VIPS_SIZE_FORCE gives exactly width by height, so the caller's rounded sizes are kept even
    // where they stray slightly from the aspect ratio.
    auto options = VImage::option()->set("height", height)->set("size", VIPS_SIZE_FORCE);
    // Shrinking while decoding works on single images read from a source; the rest are
    // scaled after loading.
    if (!header.hasSourceLoader || header.pages > 1)
        return loadForRewrite(path, header).thumbnail_image(width, options);
    // The source form passes its own fail_on option on to no loader; the loader's option does.
    options->set("option_string", "fail_on=truncated");
    return VImage::thumbnail_source(vips::VSource::new_from_file(nativePath(path).constData()), width, options);
}

VImage forSharing(const VImage& image)
{
    VImage out = image;
    const VipsInterpretation interpretation = image.interpretation();
    if (image.get_typeof(VIPS_META_ICC_NAME) != 0) {
        try {
            // A 16-bit image stays 16-bit through the transform; anything else drops to 8 bits.
            out = image.icc_transform("srgb",
                VImage::option()
                    ->set("embedded", true)
                    ->set("intent", VIPS_INTENT_PERCEPTUAL)
                    ->set("depth", image.format() == VIPS_FORMAT_USHORT ? 16 : 8));
        } catch (const vips::VError&) {
            // A broken profile: read the numbers as they stand.
            vips_error_clear();
            out = image.colourspace(VIPS_INTERPRETATION_sRGB);
        }
    } else if (interpretation != VIPS_INTERPRETATION_sRGB && interpretation != VIPS_INTERPRETATION_B_W
        && interpretation != VIPS_INTERPRETATION_RGB16 && interpretation != VIPS_INTERPRETATION_GREY16) {
        // Other colour spaces, such as CMYK or Lab, go to sRGB; 8- and 16-bit sRGB and grey are
        // left as they are.
        out = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    // The profile is removed from a fresh copy, so the caller's image keeps its metadata.
    out = out.copy();
    out.remove(VIPS_META_ICC_NAME);
    return out;
}

bool rewriteInPlace(const ImageFile& file, const std::function<VImage()>& render, const EncoderSettings& settings,
    Replacement replacement)
{
    return rewriteInPlace(file, render, std::vector<EncoderSettings> { settings }, replacement);
}

bool rewriteInPlace(const ImageFile& file, const std::function<VImage()>& render,
    const std::vector<EncoderSettings>& tries, Replacement replacement)
{
    // Each try gets its own temporary file; a try that is skipped drops its file when the loop
    // moves on.
    for (const EncoderSettings& settings : tries) {
        std::optional<TemporarySibling> temporary;
        try {
            temporary.emplace(file.path);
        } catch (const std::system_error&) {
            throw RewriteError(RewriteStep::destinationCreationFailed);
        }

        VImage image;
        try {
            // render runs again for each try, so the source is decoded once per try.
            image = render();
        } catch (const vips::VError&) {
            vips_error_clear();
            throw RewriteError(RewriteStep::imageRenderingFailed);
        } catch (const RewriteError&) {
            // An invalidImage from a load inside render is reported as a rendering failure.
            throw RewriteError(RewriteStep::imageRenderingFailed);
        }

        // A page height below the full height means stacked pages, which a single-page type cannot
        // store, so this fails before any encode.
        const int pageHeight = vips_image_get_page_height(image.get_image());
        if (pageHeight < image.height() && !keepsPages(settings.encoding))
            throw RewriteError(RewriteStep::encodingFailed);

        try {
            encode(image, temporary->descriptor(), QFile::encodeName(temporary->writablePath()).constData(), settings);
            // A file that would not get smaller stays as it is; the unused one goes with `temporary`.
            if (replacement == Replacement::whenSmaller && temporary->size() >= file.status.st_size) continue;
            temporary->finish(file.status);
        } catch (const EncodingFailed&) {
            throw RewriteError(RewriteStep::encodingFailed);
        } catch (const std::system_error&) {
            throw RewriteError(RewriteStep::encodingFailed);
        }
        // This call sits outside the try, so a failed rename reaches the caller as
        // std::system_error.
        temporary->replaceTarget();
        return true;
    }
    // Every try came out no smaller, so the original file was never touched.
    return false;
}

} // namespace glintra
