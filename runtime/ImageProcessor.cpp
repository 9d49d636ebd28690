/*
 * Turns a decoded image into the model's vision input. toRGB makes it upright 8-bit sRGB with
 * transparency composited on white. planTiles takes the resized size and the rows × cols grid from
 * the processor configuration. processImage resizes the image, crops the tiles plus one global
 * tile, and writes them as rescaled, normalised floats. resizeExact is the shared resampler: it
 * picks a libvips kernel from the configuration's resample code and aligns enlargements with the
 * reference resampler.
 */
#include "runtime/ImageProcessor.h"

#include "runtime/Error.h"
#include "runtime/JsonReading.h"

#include <cmath>
#include <cstring>

namespace glintra::runtime {

namespace {

// Transparent areas become white, as the reference processor composites them.
constexpr std::array<double, 3> kBackground { 255.0, 255.0, 255.0 };

// Maps the configuration's resample code to a libvips kernel; codes not listed here, 1 among them,
// get Lanczos3.
VipsKernel kernelFor(int resample)
{
    switch (resample) {
    case 0:
        return VIPS_KERNEL_NEAREST;
    case 2:
        return VIPS_KERNEL_LINEAR;
    case 3:
        return VIPS_KERNEL_CUBIC;
    case 4: // box and Hamming have no libvips kernel; both are close to linear
    case 5:
        return VIPS_KERNEL_LINEAR;
    default:
        return VIPS_KERNEL_LANCZOS3;
    }
}

// The interpolator that enlarges an axis; libvips has no Lanczos interpolator, and its resize
// enlarges Lanczos and cubic kernels with the bicubic one too.
const char* interpolatorFor(VipsKernel kernel)
{
    switch (kernel) {
    case VIPS_KERNEL_NEAREST:
        return "nearest";
    case VIPS_KERNEL_LINEAR:
        return "bilinear";
    default:
        return "bicubic";
    }
}

// Scales one axis to exactly `size` pixels. Enlarging goes through an affine whose input offset maps
// pixel centres onto pixel centres, as the reference resampler does: libvips' resize places enlarged
// content up to a pixel right of (below) there.
vips::VImage scaleAxis(const vips::VImage& image, int size, bool horizontal, VipsKernel kernel)
{
    const int from = horizontal ? image.width() : image.height();
    // An axis already at the asked size is left alone.
    if (size == from) return image;
    const double scale = static_cast<double>(size) / from;
    // Shrinking goes through resize, with the other axis' scale left at 1.
    if (scale < 1.0)
        return image.resize(horizontal ? scale : 1.0,
            vips::VImage::option()->set("vscale", horizontal ? 1.0 : scale)->set("kernel", kernel));
    // Input offset of the affine: for a 2× enlargement it is 0.5 − 0.25 = 0.25 source pixels.
    const double offset = 0.5 - 0.5 / scale;
    const int width = horizontal ? size : image.width();
    const int height = horizontal ? image.height() : size;
    // Only this axis is scaled. oarea fixes the output to exactly width × height, and extend
    // copies edge pixels in where the interpolator reads past the border.
    return image.affine({ horizontal ? scale : 1.0, 0.0, 0.0, horizontal ? 1.0 : scale },
        vips::VImage::option()
            ->set("interpolate", vips::VInterpolate::new_from_name(interpolatorFor(kernel)))
            ->set(horizontal ? "idx" : "idy", offset)
            ->set("oarea", std::vector<int> { 0, 0, width, height })
            ->set("extend", VIPS_EXTEND_COPY));
}

} // namespace

// Clears the libvips error buffer after reading it, so old messages do not pile into later errors,
// and trims trailing newlines and blanks.
std::string vipsErrorText(const vips::VError& error)
{
    std::string message = error.what();
    vips_error_clear();
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

// Each key falls back to the default already in ImageProcessorConfig; image_seq_len alone has none
// and is reported through fail when absent.
ImageProcessorConfig ImageProcessorConfig::fromFolder(const std::filesystem::path& folder)
{
    const ConfigReader pre = ConfigReader::fromFile(folder / "preprocessor_config.json");
    const ConfigReader processor = ConfigReader::fromFile(folder / "processor_config.json");
    ImageProcessorConfig config;
    config.convertRGB = pre.boolean("do_convert_rgb", config.convertRGB);
    config.resize = pre.boolean("do_resize", config.resize);
    config.longestEdge = pre.section("size").integer("longest_edge", config.longestEdge, 1);
    config.imageSplitting = pre.boolean("do_image_splitting", config.imageSplitting);
    config.tileSize = pre.section("max_image_size").integer("longest_edge", config.tileSize, 1);
    config.resample = pre.integer("resample", config.resample);
    config.rescale = pre.boolean("do_rescale", config.rescale);
    config.rescaleFactor = pre.real("rescale_factor", config.rescaleFactor);
    config.normalize = pre.boolean("do_normalize", config.normalize);
    config.imageMean = pre.triple("image_mean", config.imageMean);
    config.imageStd = pre.triple("image_std", config.imageStd);
    config.pad = pre.boolean("do_pad", config.pad);
    if (!processor.has("image_seq_len")) processor.fail("image_seq_len", "is missing");
    config.imageSeqLen = processor.integer("image_seq_len", 0, 1);

    // The standard deviations later divide pixel values, so a zero is refused here.
    for (float deviation : config.imageStd)
        if (deviation == 0.0f) pre.fail("image_std", "must not be zero");
    return config;
}

// Example: 1000 × 750 at longest edge 1536 gives aspect 1.333 and height int(1152.0) = 1152; 1000
// × 335 at 512 gives int(171.5) = 171, bumped to the even 172.
std::array<int, 2> longestEdgeSize(int width, int height, int longestEdge)
{
    // Python's float division and int() truncation, as the checkpoints' processor computes it.
    const double aspect = static_cast<double>(width) / height;
    int newWidth, newHeight;
    if (width >= height) {
        newWidth = longestEdge;
        newHeight = static_cast<int>(newWidth / aspect);
        if (newHeight % 2 != 0) ++newHeight;
    } else {
        newHeight = longestEdge;
        newWidth = static_cast<int>(newHeight * aspect);
        if (newWidth % 2 != 0) ++newWidth;
    }
    // A very thin image can truncate its short side to 0; each side is kept at least 1.
    return { std::max(newWidth, 1), std::max(newHeight, 1) };
}

// Rounds the longer side up to whole tiles and derives the other from the aspect ratio, rounded up
// too: 1536 × 1152 with 512 tiles gives 1536 and roundUp(1152) = 1536, so 1536 × 1536.
std::array<int, 2> tileMultipleSize(int width, int height, int tileSize)
{
    const double aspect = static_cast<double>(width) / height;
    const auto roundUp = [tileSize](double side) { return static_cast<int>(std::ceil(side / tileSize)) * tileSize; };
    int newWidth, newHeight;
    if (width >= height) {
        newWidth = roundUp(width);
        newHeight = roundUp(static_cast<int>(newWidth / aspect));
    } else {
        newHeight = roundUp(height);
        newWidth = roundUp(static_cast<int>(newHeight * aspect));
    }
    return { std::max(newWidth, tileSize), std::max(newHeight, tileSize) };
}

// Works on sizes only, so planImage can call it without computing any pixels.
TilePlan planTiles(int width, int height, const ImageProcessorConfig& config)
{
    if (width <= 0 || height <= 0) throw Error("The image has no pixels");
    TilePlan plan;
    plan.tileSize = config.tileSize;
    auto [resizedWidth, resizedHeight]
        = config.resize ? longestEdgeSize(width, height, config.longestEdge) : std::array<int, 2> { width, height };
    if (config.imageSplitting) {
        const auto [tiledWidth, tiledHeight] = tileMultipleSize(resizedWidth, resizedHeight, config.tileSize);
        resizedWidth = tiledWidth;
        resizedHeight = tiledHeight;
        // An image within one tile keeps rows and cols as TilePlan initialises them; otherwise the
        // grid is the tiled size over the tile size, 3 × 3 for 1536 × 1536 at 512.
        if (resizedWidth > config.tileSize || resizedHeight > config.tileSize) {
            plan.rows = resizedHeight / config.tileSize;
            plan.cols = resizedWidth / config.tileSize;
        }
    }
    plan.resizedWidth = resizedWidth;
    plan.resizedHeight = resizedHeight;
    return plan;
}

// Steps in order: rotate by the orientation tag, convert through an embedded ICC profile, convert
// any other colour space to sRGB, then widen grey to three bands; alpha stays as the last band.
vips::VImage toSRGB(const vips::VImage& source)
{
    // Photos taken sideways carry their turn in the orientation tag; describe them upright.
    vips::VImage image = source.get_typeof(VIPS_META_ORIENTATION) != 0 ? source.autorot() : source;
    // Kept so a failed ICC transform falls back to the rotated image, not the unrotated source.
    const vips::VImage upright = image;
    if (image.get_typeof(VIPS_META_ICC_NAME) != 0) {
        try {
            image = image.icc_transform(
                "srgb", vips::VImage::option()->set("embedded", true)->set("intent", VIPS_INTENT_PERCEPTUAL));
        } catch (const vips::VError&) {
            // A broken embedded profile: fall back to the colour space the pixels declare.
            vips_error_clear();
            image = upright;
        }
    }
    // 8-bit or float sRGB with at least three bands needs no colourspace call.
    const bool plainSRGB = image.interpretation() == VIPS_INTERPRETATION_sRGB
        && (image.format() == VIPS_FORMAT_UCHAR || image.format() == VIPS_FORMAT_FLOAT) && image.bands() >= 3;
    if (!plainSRGB) {
        const VipsInterpretation guessed = vips_image_guess_interpretation(image.get_image());
        image = image.colourspace(VIPS_INTERPRETATION_sRGB, vips::VImage::option()->set("source_space", guessed));
    }
    if (image.bands() == 1 || image.bands() == 2) {
        // A one- or two-band image that colourspace left alone: grey, perhaps with alpha.
        const vips::VImage grey = image.extract_band(0);
        // Grey is copied into R, G and B; a second band follows them as alpha.
        vips::VImage rgb = grey.bandjoin({ grey, grey });
        if (image.bands() == 2) rgb = rgb.bandjoin(image.extract_band(1));
        image = rgb;
    }
    return image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Flattens alpha onto background and returns three 8-bit sRGB bands.
vips::VImage toRGB(const vips::VImage& source, const std::array<double, 3>& background)
{
    vips::VImage image = toSRGB(source);
    if (image.bands() >= 4) {
        // max_alpha matches the sample range, so a 16-bit alpha of 65535 counts as opaque.
        const double maxAlpha = image.format() == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
        // Only the first four bands are flattened; any bands beyond them are dropped here.
        image = image.extract_band(0, vips::VImage::option()->set("n", 4));
        image = image.flatten(vips::VImage::option()
                                  ->set("background", std::vector<double>(background.begin(), background.end()))
                                  ->set("max_alpha", maxAlpha));
    }
    // The cast below truncates, so floats get 0.5 first: 127.6 becomes 128, not 127.
    if (image.format() == VIPS_FORMAT_FLOAT || image.format() == VIPS_FORMAT_DOUBLE)
        image = image + 0.5; // round, not truncate
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    return image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Shrinking both axes takes one resize. Any enlargement goes axis by axis through scaleAxis, where
// an axis that shrinks still uses resize.
vips::VImage resizeExact(const vips::VImage& image, int width, int height, int resample)
{
    if (image.width() == width && image.height() == height) return image;
    const double horizontal = static_cast<double>(width) / image.width();
    const double vertical = static_cast<double>(height) / image.height();
    const VipsKernel kernel = kernelFor(resample);
    vips::VImage resized = horizontal <= 1.0 && vertical <= 1.0
        ? image.resize(horizontal, vips::VImage::option()->set("vscale", vertical)->set("kernel", kernel))
        : scaleAxis(scaleAxis(image, width, true, kernel), height, false, kernel);
    // libvips rounds the output size; bring it to exactly the asked one.
    if (resized.width() < width || resized.height() < height)
        resized = resized.embed(0, 0, std::max(width, resized.width()), std::max(height, resized.height()),
            vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    // Rounding may leave the result a pixel short or over: short sides were padded with copied
    // edge pixels above, and any excess is cropped here from the right and bottom.
    if (resized.width() != width || resized.height() != height) resized = resized.crop(0, 0, width, height);
    // The result keeps the input's band format, so 8-bit stays 8-bit.
    if (resized.format() != image.format()) resized = resized.cast(image.format());
    return resized;
}

// Plans from the upright RGB size, which differs from the stored size when the orientation tag
// turns the image.
TilePlan planImage(const vips::VImage& image, const ImageProcessorConfig& config)
{
    if (image.is_null() || image.width() <= 0 || image.height() <= 0) throw Error("The image has no pixels");
    try {
        // libvips computes nothing until pixels are asked for: the upright RGB image's size is free.
        const vips::VImage rgb = toRGB(image, kBackground);
        return planTiles(rgb.width(), rgb.height(), config);
    } catch (const vips::VError& error) {
        throw Error("The image could not be read: " + vipsErrorText(error));
    }
}

// Tiles come out in row-major order followed by the global tile, each tile × tile × 3 floats with
// channels interleaved.
TiledPixels processImage(const vips::VImage& image, const ImageProcessorConfig& config)
{
    if (image.is_null() || image.width() <= 0 || image.height() <= 0) throw Error("The image has no pixels");
    TiledPixels result;
    try {
        vips::VImage rgb = toRGB(image, kBackground);
        result.plan = planTiles(rgb.width(), rgb.height(), config);
        const TilePlan& plan = result.plan;
        const int tile = plan.tileSize;

        // Each resize works on the 8-bit result of the one before, so keep every stage in memory once.
        vips::VImage scaled = rgb;
        if (config.resize) {
            const auto [width, height] = longestEdgeSize(rgb.width(), rgb.height(), config.longestEdge);
            // First stage: the longest edge brought to longestEdge, the same size planTiles
            // computed.
            scaled = resizeExact(rgb, width, height, config.resample).copy_memory();
        }
        std::vector<vips::VImage> tiles;
        vips::VImage global;
        if (config.imageSplitting) {
            // Second stage, when splitting: brought to the tile-multiple size, then cropped into
            // rows × cols tiles from the top left.
            scaled = resizeExact(scaled, plan.resizedWidth, plan.resizedHeight, config.resample).copy_memory();
            for (int row = 0; row < plan.rows; ++row)
                for (int col = 0; col < plan.cols; ++col)
                    tiles.push_back(scaled.crop(col * tile, row * tile, tile, tile));
        }
        // The global tile is the whole scaled image resampled to one tile, appended after the
        // grid.
        global = resizeExact(scaled, tile, tile, config.resample);
        tiles.push_back(global);

        // Rescaling and normalising fold into one multiply-add per channel, (p × rescale − mean) /
        // std. With rescale 1/255 and mean = std = 0.5, scale is 2/255 and offset −1, so 0 maps to
        // −1 and 255 to 1.
        std::array<float, 3> scale {}, offset {};
        for (int c = 0; c < 3; ++c) {
            const float rescale = config.rescale ? config.rescaleFactor : 1.0f;
            const float mean = config.normalize ? config.imageMean[c] : 0.0f;
            const float deviation = config.normalize ? config.imageStd[c] : 1.0f;
            scale[c] = rescale / deviation;
            offset[c] = -mean / deviation;
        }
        const size_t tileValues = static_cast<size_t>(tile) * tile * 3;
        result.values.resize(tileValues * tiles.size());
        for (size_t t = 0; t < tiles.size(); ++t) {
            size_t bytes = 0;
            void* memory = tiles[t].write_to_memory(&bytes);
            // An 8-bit three-band tile has exactly tile × tile × 3 bytes, 786432 for 512; any
            // other count is refused after freeing the buffer.
            if (bytes != tileValues) {
                g_free(memory);
                throw Error("The image could not be converted to RGB");
            }
            const auto* pixels = static_cast<const unsigned char*>(memory);
            float* out = result.values.data() + t * tileValues;
            for (size_t i = 0; i < tileValues; ++i)
                out[i] = pixels[i] * scale[i % 3] + offset[i % 3];
            // write_to_memory hands over a GLib-allocated buffer, freed once its values are
            // converted.
            g_free(memory);
        }
    } catch (const vips::VError& error) {
        throw Error("The image could not be read: " + vipsErrorText(error));
    }
    return result;
}

} // namespace glintra::runtime
