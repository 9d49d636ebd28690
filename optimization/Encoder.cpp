#include "optimization/Encoder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <unistd.h>

namespace glintra {
namespace {

constexpr int highestQ = 100;
constexpr int gifMaximumBitDepth = 8;
// Optimal Huffman tables take a second pass over the whole image, which libjpeg holds in
// memory (about 2-6 bytes a pixel); above this size the file streams with standard tables.
constexpr double largestOptimisedJpegPixels = 24'000'000.0;
// A scaled photo is written at this quality, so that a second lossy generation adds no
// visible loss (JPEG, lossy WebP); above it files grow fast for no visible gain.
constexpr int resizedQ = 95;
// libheif's quality scale runs lower: its own default is 50.
constexpr int resizedHeifQ = 85;
// Second tries, for a first write that is not smaller than the file: a JPEG's own quality,
// else the codecs' usual defaults.
constexpr int smallerQ = 75;
constexpr int smallerHeifQ = 60;

std::atomic<std::uint64_t> encodes { 0 };

int qFor(double quality) { return std::clamp(static_cast<int>(std::lround(quality * highestQ)), 1, highestQ); }

void writeAll(int descriptor, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw EncodingFailed();
        bytes += written;
        size -= static_cast<size_t>(written);
    }
}

} // namespace

EncoderSettings encoderSettings(Encoding encoding, double quality)
{
    const bool full = quality >= 1.0;
    EncoderSettings settings;
    settings.encoding = encoding;
    switch (encoding) {
    case Encoding::jpeg:
    case Encoding::heif:
        if (!full) settings.q = qFor(quality);
        break;
    case Encoding::webp:
        settings.lossless = full;
        if (!full) settings.q = qFor(quality);
        break;
    case Encoding::png:
        settings.lossless = full;
        settings.palette = !full;
        if (!full) settings.q = qFor(quality);
        break;
    case Encoding::gif:
        // GIF is always a palette; a lower quality means a smaller one (256 colours at 1.0,
        // 64 at 0.8, 16 at 0.5, 2 at the bottom).
        settings.gifBitDepth = std::clamp(
            static_cast<int>(std::lround(std::min(quality, 1.0) * gifMaximumBitDepth)), 1, gifMaximumBitDepth);
        break;
    case Encoding::tiff:
    case Encoding::bmp:
        settings.lossless = true;
        break;
    }
    return settings;
}

bool isLossy(Encoding encoding) { return encoding == Encoding::jpeg || encoding == Encoding::heif; }

EncoderSettings resizeSettings(Encoding encoding, const SourceQuality& source)
{
    EncoderSettings settings = encoderSettings(encoding, 1.0);
    switch (encoding) {
    case Encoding::jpeg:
        settings.q = resizedQ;
        if (source.jpegQ)
            settings.chromaSubsampling = source.chromaSubsampled ? ChromaSubsampling::on : ChromaSubsampling::off;
        break;
    case Encoding::heif:
        settings.q = resizedHeifQ;
        break;
    case Encoding::webp:
        settings.lossless = source.losslessWebp;
        if (!source.losslessWebp) settings.q = resizedQ;
        break;
    case Encoding::png:
    case Encoding::gif:
    case Encoding::tiff:
    case Encoding::bmp:
        break;
    }
    return settings;
}

std::optional<EncoderSettings> smallerResizeSettings(Encoding encoding, const SourceQuality& source)
{
    if (!isLossy(encoding) && !(encoding == Encoding::webp && !source.losslessWebp)) return std::nullopt;
    EncoderSettings settings = resizeSettings(encoding, source);
    if (encoding == Encoding::heif)
        settings.q = smallerHeifQ;
    else if (encoding == Encoding::jpeg && source.jpegQ)
        settings.q = std::min(*source.jpegQ, resizedQ);
    else
        settings.q = smallerQ;
    return settings;
}

bool keepsPages(Encoding encoding)
{
    switch (encoding) {
    case Encoding::gif:
    case Encoding::heif:
    case Encoding::webp:
    case Encoding::tiff:
        return true;
    case Encoding::jpeg:
    case Encoding::png:
    case Encoding::bmp:
        return false;
    }
    return false;
}

std::uint64_t encodesSoFar() { return encodes.load(); }

namespace {

VipsForeignSubsample subsampleMode(ChromaSubsampling subsampling)
{
    switch (subsampling) {
    case ChromaSubsampling::on:
        return VIPS_FOREIGN_SUBSAMPLE_ON;
    case ChromaSubsampling::off:
        return VIPS_FOREIGN_SUBSAMPLE_OFF;
    case ChromaSubsampling::automatic:
        break;
    }
    return VIPS_FOREIGN_SUBSAMPLE_AUTO;
}

} // namespace

void encode(const vips::VImage& image, int descriptor, const char* path, const EncoderSettings& settings)
{
    using vips::VImage;
    ++encodes;
    try {
        auto options = VImage::option()->set("strip", true);
        if (settings.encoding == Encoding::bmp) {
            // libvips has no BMP writer of its own; ImageMagick's comes as a buffer.
            VipsBlob* blob = image.magicksave_buffer(options->set("format", "bmp"));
            size_t size = 0;
            const void* data = vips_blob_get(blob, &size);
            try {
                writeAll(descriptor, data, size);
            } catch (...) {
                vips_area_unref(VIPS_AREA(blob));
                throw;
            }
            vips_area_unref(VIPS_AREA(blob));
            return;
        }
        if (settings.encoding == Encoding::tiff) {
            // libtiff reads back what it wrote when it links pages, which a write-only
            // target cannot do; it opens the (already created) file by name instead.
            image.tiffsave(path,
                options->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE)
                    ->set("predictor", VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL));
            return;
        }
        const vips::VTarget target = vips::VTarget::new_to_descriptor(descriptor);
        switch (settings.encoding) {
        case Encoding::jpeg:
            if (settings.q) options->set("Q", *settings.q);
            image.jpegsave_target(target,
                options->set("optimize_coding", double(image.width()) * image.height() <= largestOptimisedJpegPixels)
                    ->set("subsample_mode", subsampleMode(settings.chromaSubsampling)));
            break;
        case Encoding::png:
            options->set("palette", settings.palette);
            if (settings.q) options->set("Q", *settings.q);
            image.pngsave_target(target, options);
            break;
        case Encoding::gif:
            image.gifsave_target(target, options->set("bitdepth", settings.gifBitDepth));
            break;
        case Encoding::heif:
            if (settings.q) options->set("Q", *settings.q);
            image.heifsave_target(target,
                options->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC)
                    ->set("subsample_mode", subsampleMode(settings.chromaSubsampling)));
            break;
        case Encoding::webp:
            options->set("lossless", settings.lossless);
            if (settings.q) options->set("Q", *settings.q);
            image.webpsave_target(target, options);
            break;
        case Encoding::tiff:
        case Encoding::bmp:
            break;
        }
    } catch (const vips::VError&) {
        vips_error_clear();
        throw EncodingFailed();
    }
}

} // namespace glintra
