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

constexpr char pagesField[] = "n-pages";
constexpr char orientationField[] = "orientation";

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

bool hasSourceLoader(const QString& path)
{
    const vips::VSource source = vips::VSource::new_from_file(nativePath(path).constData());
    const bool found = vips_foreign_find_load_source(source.get_source()) != nullptr;
    vips_error_clear();
    return found;
}

// Loads through a fresh source or buffer every time: file loads are cached by name in
// libvips, and the file under that name is exactly what we replace.
VImage open(const QString& path, bool sourceLoader, vips::VOption* options)
{
    if (sourceLoader)
        return VImage::new_from_source(vips::VSource::new_from_file(nativePath(path).constData()), "", options);

    // Loaders without a streaming form (ImageMagick's, for BMP among others) read a buffer.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw vips::VError("cannot read file");
    const QByteArray bytes = file.readAll();
    const char* loader = vips_foreign_find_load_buffer(bytes.constData(), static_cast<size_t>(bytes.size()));
    if (!loader) throw vips::VError("not an image");
    VipsBlob* blob = vips_blob_copy(bytes.constData(), static_cast<size_t>(bytes.size()));
    VImage image;
    try {
        VImage::call(loader, options->set("buffer", blob)->set("out", &image));
    } catch (...) {
        vips_area_unref(VIPS_AREA(blob));
        throw;
    }
    vips_area_unref(VIPS_AREA(blob));
    return image;
}

int intField(const VImage& image, const char* field, int fallback)
{
    return image.get_typeof(field) != 0 ? image.get_int(field) : fallback;
}

bool turnsSideways(int orientation) { return orientation >= 5 && orientation <= 8; }

VImage uprightPages(const VImage& image, int pages)
{
    if (pages <= 1) return image.autorot();
    // autorot knows nothing of pages: turn each one and stack them again.
    const int pageHeight = image.height() / pages;
    std::vector<VImage> turned;
    turned.reserve(static_cast<size_t>(pages));
    for (int page = 0; page < pages; ++page)
        turned.push_back(image.extract_area(0, page * pageHeight, image.width(), pageHeight).autorot());
    VImage stacked = VImage::arrayjoin(turned, VImage::option()->set("across", 1));
    stacked.set(VIPS_META_PAGE_HEIGHT, turned.front().height());
    return stacked;
}

} // namespace

ImageFile ImageFile::at(const QUrl& url)
{
    const QString given = url.toLocalFile();
    if (given.isEmpty()) throw RewriteError(RewriteStep::fileNotFound);
    // A symbolic link is followed: the file it names is rewritten and the link stays.
    const QString path = QFileInfo(given).canonicalFilePath();
    if (path.isEmpty()) throw RewriteError(RewriteStep::fileNotFound);
    if (::access(nativePath(path).constData(), W_OK) != 0) throw RewriteError(RewriteStep::fileNotWritable);
    ImageFile file { path, {} };
    if (::stat(nativePath(path).constData(), &file.status) != 0) throw RewriteError(RewriteStep::fileNotFound);
    return file;
}

ImageHeader readHeader(const QString& path)
{
    Image::initialiseVips();
    ImageHeader header;
    try {
        header.hasSourceLoader = hasSourceLoader(path);
        const VImage image
            = open(path, header.hasSourceLoader, VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        header.pages = std::max(1, intField(image, pagesField, 1));
        header.orientation = intField(image, orientationField, 1);
        header.width = image.width();
        header.height = image.height();
    } catch (const vips::VError&) {
        vips_error_clear();
        throw RewriteError(RewriteStep::invalidImage);
    }
    if (header.width <= 0 || header.height <= 0
        || double(header.width) * double(header.height) * double(header.pages) > maximumImagePixels)
        throw RewriteError(RewriteStep::invalidImage);
    if (turnsSideways(header.orientation)) std::swap(header.width, header.height);
    return header;
}

VImage loadUpright(const QString& path, const ImageHeader& header)
{
    try {
        // Turning needs the pixels in any order; otherwise they stream top to bottom.
        const bool upright = header.orientation == 1;
        auto options = VImage::option()
                           ->set("access", upright ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM)
                           ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
        if (header.pages > 1) options->set("n", -1);
        VImage image = open(path, header.hasSourceLoader, options);
        return upright ? image : uprightPages(image, header.pages);
    } catch (const vips::VError&) {
        vips_error_clear();
        throw RewriteError(RewriteStep::invalidImage);
    }
}

VImage loadScaled(const QString& path, const ImageHeader& header, int width, int height)
{
    auto options = VImage::option()->set("height", height)->set("size", VIPS_SIZE_FORCE);
    // Shrinking while decoding works on single images read from a source; the rest are
    // scaled after loading.
    if (!header.hasSourceLoader || header.pages > 1) return loadUpright(path, header).thumbnail_image(width, options);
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
        out = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    out = out.copy();
    out.remove(VIPS_META_ICC_NAME);
    return out;
}

void rewriteInPlace(const ImageFile& file, const std::function<VImage()>& render, const EncoderSettings& settings)
{
    std::optional<TemporarySibling> temporary;
    try {
        temporary.emplace(file.path);
    } catch (const std::system_error&) {
        throw RewriteError(RewriteStep::destinationCreationFailed);
    }

    VImage image;
    try {
        image = render();
    } catch (const vips::VError&) {
        vips_error_clear();
        throw RewriteError(RewriteStep::imageRenderingFailed);
    } catch (const RewriteError&) {
        throw RewriteError(RewriteStep::imageRenderingFailed);
    }

    const int pageHeight = vips_image_get_page_height(image.get_image());
    if (pageHeight < image.height() && !keepsPages(settings.encoding)) throw RewriteError(RewriteStep::encodingFailed);

    try {
        encode(image, temporary->descriptor(), QFile::encodeName(temporary->path()).constData(), settings);
        temporary->finish(file.status);
    } catch (const EncodingFailed&) {
        throw RewriteError(RewriteStep::encodingFailed);
    } catch (const std::system_error&) {
        throw RewriteError(RewriteStep::encodingFailed);
    }
    temporary->replaceTarget();
}

} // namespace glintra
