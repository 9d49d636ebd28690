// The image operations of a model input built by hand.
#include "runtime/ImageProcessor.h"
#include "runtime/UserInput.h"

#include <algorithm>
#include <cmath>

namespace glintra::runtime {

namespace {

constexpr double kMaxValue = 255.0;
// The sRGB transfer function: linear below the threshold, a 2.4 power curve above it.
constexpr double kLinearThreshold = 0.0031308;
constexpr double kLinearSlope = 12.92;
constexpr double kGamma = 2.4;
constexpr double kCurveScale = 1.055;
constexpr double kCurveOffset = 0.055;

// Runs a libvips operation and rethrows its failure as Error, prefixed with what was being done.
template <typename Operation> vips::VImage guarded(const char* what, Operation&& operation)
{
    try {
        return operation();
    } catch (const vips::VError& error) {
        throw Error(std::string(what) + ": " + vipsErrorText(error));
    }
}

// Shared precondition: a null or empty image is refused before libvips is called.
void requireImage(const vips::VImage& image)
{
    if (image.is_null() || image.width() <= 0 || image.height() <= 0) throw Error("The image has no pixels");
}

} // namespace

// Applies the sRGB encoding curve to the colour bands scaled to 0–1, then returns them to 0–255 as
// floats: 0.5 becomes 0.5^(1/2.4) × 1.055 − 0.055 ≈ 0.735, about 187.5.
vips::VImage toneCurve(const vips::VImage& image)
{
    requireImage(image);
    return guarded("The tone curve could not be applied", [&] {
        const vips::VImage srgb = toSRGB(image);
        const vips::VImage colour
            = srgb.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_FLOAT) / kMaxValue;
        const vips::VImage curved
            = (colour <= kLinearThreshold)
                  .ifthenelse(colour * kLinearSlope, colour.pow(1.0 / kGamma) * kCurveScale - kCurveOffset)
            * kMaxValue;
        vips::VImage result = curved.cast(VIPS_FORMAT_FLOAT);
        // Alpha, when present, passes through unchanged as float.
        if (srgb.bands() > 3) result = result.bandjoin(srgb.extract_band(3).cast(VIPS_FORMAT_FLOAT));
        return result.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    });
}

vips::VImage applyProcessing(const vips::VImage& image, const UserInput::Processing& processing)
{
    // No resize asked: the image comes back untouched, even an empty one.
    if (!processing.resize) return image;
    requireImage(image);
    const auto [width, height] = *processing.resize;
    if (width <= 0 || height <= 0) throw Error("The resize size must be positive");
    // Scale to fit inside the asked size, keeping the aspect ratio.
    const double scale
        = std::min(static_cast<double>(width) / image.width(), static_cast<double>(height) / image.height());
    // A 1000 × 500 image asked into 512 × 512 takes the smaller factor, 0.512, and becomes 512 ×
    // 256.
    return guarded("The image could not be resized",
        [&] { return image.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LINEAR)); });
}

vips::VImage resampleBicubic(const vips::VImage& image, int width, int height)
{
    requireImage(image);
    if (width <= 0 || height <= 0) throw Error("The resample size must be positive");
    return guarded(
        "The image could not be resampled", [&] { return resizeExact(image, width, height, kResampleBicubic); });
}

// Decodes through toSRGB and keeps only the first three bands, as floats from 0 to 1.
PlanarPixels planarPixels(const vips::VImage& image)
{
    requireImage(image);
    PlanarPixels result;
    guarded("The image could not be converted to pixels", [&] {
        vips::VImage srgb = toSRGB(image);
        // 16-bit images divide by 65535, others by 255, so values land in 0–1.
        const double range = srgb.format() == VIPS_FORMAT_USHORT ? 65535.0 : kMaxValue;
        srgb = srgb.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_FLOAT) / range;
        const vips::VImage interleaved = srgb.cast(VIPS_FORMAT_FLOAT).copy_memory();
        result.width = interleaved.width();
        result.height = interleaved.height();
        const size_t plane = static_cast<size_t>(result.width) * result.height;
        result.values.resize(plane * 3);
        const auto* values = static_cast<const float*>(interleaved.data());
        // Interleaved to planar: channel c of pixel i moves to c × plane + i, giving all red
        // values, then green, then blue.
        for (size_t i = 0; i < plane; ++i)
            for (size_t c = 0; c < 3; ++c)
                result.values[c * plane + i] = values[i * 3 + c];
        // guarded needs a VImage back; the pixels are already copied into result.
        return interleaved;
    });
    return result;
}

// Brings an array to [1, height, width, 3]. Missing leading and trailing axes are added, and a
// channels-first [1, 3, h, w] is transposed when its last axis is not 3. Any other shape throws.
Array channelsLast(Array pixels)
{
    if (pixels.ndim() == 2) pixels = expandDims(pixels, -1);
    if (pixels.ndim() == 3) pixels = expandDims(pixels, 0);
    if (pixels.ndim() == 4 && pixels.dim(1) == 3 && pixels.dim(3) != 3) pixels = transpose(pixels, { 0, 2, 3, 1 });
    if (pixels.ndim() != 4 || pixels.dim(0) != 1 || pixels.dim(3) != 3)
        throw Error("The image's pixel array does not have the shape [1, height, width, 3]");
    return pixels;
}

Array normalised(const Array& pixels, const std::array<float, 3>& mean, const std::array<float, 3>& std)
{
    const auto values = pixels.floats();
    LargeVector<float> result(values.size());
    // The values are channels-last interleaved, so i % 3 picks the channel.
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t channel = i % 3;
        result[i] = (values[i] - mean[channel]) / std[channel];
    }
    return Array::fromFloats(std::move(result), pixels.shape());
}

} // namespace glintra::runtime
