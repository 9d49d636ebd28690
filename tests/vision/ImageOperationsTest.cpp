/*
 * Checks the single-image operations under the processors: the sRGB tone curve, exact-size bicubic
 * resampling, fitting within a size, turning a libvips image into a channels-first pixel array,
 * reordering to channels last and per-channel normalisation. Inputs are small byte lists or solid
 * colours. pixelsOf reads results back in band order, so indices count channels within pixels.
 */
#include "runtime/Array.h"
#include "runtime/ImageProcessor.h"
#include "runtime/UserInput.h"

#include "VipsTestImages.h"

#include <gtest/gtest.h>

#include <optional>

using namespace glintra::runtime;
using namespace glintra::runtime::testing;

TEST(ImageOperations, ToneCurveFollowsTheSRGBTransferFunction)
{
    // Two pixels of three bands, so the six bytes are curved one by one. For 1, the value 1/255
    // lies above the linear threshold, and 255 × (1.055 × (1/255)^(1/2.4) − 0.055) gives 12.709.
    const vips::VImage ramp = imageFromBytes({ 0, 1, 64, 128, 255, 10 }, 2, 1, 3);
    const std::vector<double> curved = pixelsOf(toneCurve(ramp));
    const std::vector<double> expected { 0.0, 12.709, 137.207, 187.845, 255.0, 55.756 };
    ASSERT_EQ(curved.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(curved[i], expected[i], 0.01) << i;

    // Below 0.0031308 of full scale the curve is the straight line ×12.92.
    const vips::VImage dark = (vips::VImage::black(1, 1, vips::VImage::option()->set("bands", 3)) + 0.5)
                                  .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // Half a level out of 255 lies under the threshold, so it is only scaled: 0.5 × 12.92 = 6.46.
    EXPECT_NEAR(pixelsOf(toneCurve(dark))[0], 6.46, 1e-4);
}

TEST(ImageOperations, ToneCurveKeepsAlphaAndSize)
{
    const vips::VImage image = solidImage(5, 3, { 128, 128, 128, 77 });
    const vips::VImage curved = toneCurve(image);
    EXPECT_EQ(curved.width(), 5);
    EXPECT_EQ(curved.height(), 3);
    ASSERT_EQ(curved.bands(), 4);
    EXPECT_NEAR(pixelsOf(curved)[3], 77.0, 1e-6);
}

TEST(ImageOperations, BicubicResampleGivesExactlyTheAskedSize)
{
    struct Case {
        int fromWidth, fromHeight, toWidth, toHeight;
    };
    // Upscaling, extreme downscaling with a flipped aspect, a single pixel and odd sizes. A solid
    // colour must stay solid, so the first channel of the first pixel stays near 10 and the last
    // channel of the last pixel stays near 30.
    for (const Case c :
        { Case { 7, 5, 384, 384 }, Case { 1000, 10, 3, 7 }, Case { 1, 1, 384, 384 }, Case { 333, 777, 384, 384 } }) {
        const vips::VImage resampled
            = resampleBicubic(solidImage(c.fromWidth, c.fromHeight, { 10, 20, 30 }), c.toWidth, c.toHeight);
        EXPECT_EQ(resampled.width(), c.toWidth);
        EXPECT_EQ(resampled.height(), c.toHeight);
        const std::vector<double> pixels = pixelsOf(resampled);
        EXPECT_NEAR(pixels[0], 10, 0.5);
        EXPECT_NEAR(pixels[pixels.size() - 1], 30, 0.5);
    }
    EXPECT_THROW(resampleBicubic(solidImage(4, 4, { 0, 0, 0 }), 0, 4), Error);
}

TEST(ImageOperations, BicubicResampleKeepsRampsAndOvershootsEdges)
{
    // A horizontal ramp stays a ramp inside (cubic interpolation is exact on straight lines),
    // the vertical scale is independent of the horizontal one, and a hard edge rings.
    std::vector<uint8_t> ramp;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x)
            ramp.push_back(static_cast<uint8_t>(x * 16));
    // Each row steps 16 per column. Stretching 16 columns to 32 halves the step to 8. The four
    // equal rows squeezed to two must stay equal, which the second loop checks.
    const vips::VImage stretched = resampleBicubic(imageFromBytes(ramp, 16, 4, 1).cast(VIPS_FORMAT_FLOAT), 32, 2);
    ASSERT_EQ(stretched.width(), 32);
    ASSERT_EQ(stretched.height(), 2);
    const std::vector<double> values = pixelsOf(stretched);
    // Columns near both borders are skipped, because there the kernel reaches past the image and
    // the step is no longer 8.
    for (int x = 4; x < 27; ++x)
        EXPECT_NEAR(values[x + 1] - values[x], 8.0, 0.01) << x;
    for (int x = 0; x < 32; ++x)
        EXPECT_NEAR(values[x], values[32 + x], 1e-4);

    std::vector<uint8_t> edge;
    for (int x = 0; x < 8; ++x)
        edge.push_back(x < 4 ? 50 : 200);
    // The image is cast to float before resampling, so the ringing around the step from 50 to 200
    // can show as values below 50 and above 200.
    const std::vector<double> rung
        = pixelsOf(resampleBicubic(imageFromBytes(edge, 8, 1, 1).cast(VIPS_FORMAT_FLOAT), 24, 1));
    EXPECT_LT(*std::min_element(rung.begin(), rung.end()), 50.0);
    EXPECT_GT(*std::max_element(rung.begin(), rung.end()), 200.0);
}

TEST(ImageOperations, ProcessingWithoutResizeLeavesTheImageAlone)
{
    const vips::VImage image = solidImage(400, 200, { 1, 2, 3 });
    // With no target size the very same libvips image comes back, compared by pointer. Fitting
    // 400×200 into 100×100 keeps the 2:1 aspect and gives 100×50.
    EXPECT_EQ(applyProcessing(image, {}).get_image(), image.get_image());
    const vips::VImage fitted = applyProcessing(image, { std::pair { 100, 100 } });
    EXPECT_EQ(fitted.width(), 100);
    EXPECT_EQ(fitted.height(), 50);
}

TEST(ImageOperations, PixelArraysAreChannelsFirstWithoutAlpha)
{
    // The alphas 0, 128 and 255 are dropped, not applied, so red 255 under alpha 0 still gives 1.
    // The planes are R (1, 0, 0.2), G (0, 0, 0.4) and B (0, 1, 0.6), each byte divided by 255.
    const vips::VImage image = imageFromBytes({ 255, 0, 0, 0, 0, 0, 255, 128, 51, 102, 153, 255 }, 3, 1, 4);
    const Array pixels = toPixelArray(image);
    EXPECT_EQ(pixels.shape(), (std::vector<int64_t> { 1, 3, 1, 3 }));
    const std::vector<float> expected { 1, 0, 0.2f, 0, 0, 0.4f, 0, 1, 0.6f };
    const auto values = pixels.floats();
    ASSERT_EQ(values.size(), expected.size());
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_NEAR(values[i], expected[i], 1e-6f) << i;
}

TEST(ImageOperations, OrientationTagTurnsTheImageUpright)
{
    // Orientation 6: the stored pixels are turned a quarter to the left; upright is 1 wide, 2 high.
    vips::VImage sideways = imageFromBytes({ 10, 10, 10, 200, 200, 200 }, 2, 1, 3).copy();
    sideways.set(VIPS_META_ORIENTATION, 6);
    const Array pixels = toPixelArray(sideways);
    // Turned upright, the 2×1 image is 1 wide and 2 high, and the first stored pixel, 10, ends at
    // the top.
    EXPECT_EQ(pixels.shape(), (std::vector<int64_t> { 1, 3, 2, 1 }));
    const auto values = pixels.floats();
    EXPECT_NEAR(values[0], 10 / 255.0f, 1e-6f);
    EXPECT_NEAR(values[1], 200 / 255.0f, 1e-6f);
}

TEST(ImageOperations, PixelArraysBecomeChannelsLastOrAreRefused)
{
    const struct {
        std::vector<int64_t> given;
        std::optional<std::vector<int64_t>> result;
    } shapes[] = {
        { { 1, 3, 4, 5 }, std::vector<int64_t> { 1, 4, 5, 3 } },
        { { 1, 4, 5, 3 }, std::vector<int64_t> { 1, 4, 5, 3 } },
        { { 3, 4, 5 }, std::vector<int64_t> { 1, 4, 5, 3 } },
        { { 4, 3 }, std::nullopt },
        { { 5, 4, 3 }, std::vector<int64_t> { 1, 5, 4, 3 } },
        { { 2, 3, 4, 5 }, std::nullopt },
        { { 1, 3, 4, 3 }, std::vector<int64_t> { 1, 3, 4, 3 } },
        { { 1, 1, 4, 5, 3 }, std::nullopt },
    };
    // A 4-D shape with 3 in second place moves to channels last. A trailing 3 is kept even when
    // the second dimension is also 3. A 3-D shape gains a leading 1. A batch of 2, two dimensions
    // or five dimensions are refused.
    for (const auto& s : shapes) {
        int64_t size = 1;
        for (const int64_t d : s.given)
            size *= d;
        const Array pixels = Array::fromFloats(std::vector<float>(static_cast<size_t>(size), 0.5f), s.given);
        if (s.result) {
            EXPECT_EQ(channelsLast(pixels).shape(), *s.result);
        } else {
            EXPECT_THROW(channelsLast(pixels), Error);
        }
    }

    // Channels first to last moves every value with its pixel.
    const Array planar = Array::fromFloats({ 0, 1, 2, 3, 4, 5 }, { 1, 3, 1, 2 });
    // The planes R (0, 1), G (2, 3) and B (4, 5) interleave as pixel 0 = (0, 2, 4) and pixel 1 =
    // (1, 3, 5).
    const Array reordered = channelsLast(planar);
    const auto values = reordered.floats();
    EXPECT_EQ(std::vector<float>(values.begin(), values.end()), (std::vector<float> { 0, 2, 4, 1, 3, 5 }));
}

TEST(ImageOperations, NormalisationTakesEachChannelsMeanAndDeviation)
{
    const std::array<float, 3> mean { 0.25f, 0.5f, 0.75f };
    const std::array<float, 3> deviation { 0.5f, 0.25f, 2.0f };
    // A ramp [1, 3, 384, 384]: channel c of pixel p holds ((c * 384 * 384 + p) % 256) / 255.
    const int64_t side = 384;
    std::vector<float> ramp(static_cast<size_t>(3 * side * side));
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i % 256) / 255.0f;
    const Array pixels = normalised(channelsLast(Array::fromFloats(ramp, { 1, 3, side, side })), mean, deviation);
    ASSERT_EQ(pixels.shape(), (std::vector<int64_t> { 1, side, side, 3 }));
    const auto values = pixels.floats();
    // Pixel 385 is row 1, column 1. Since 384 × 384 is a multiple of 256, all channels of a pixel
    // hold the same raw value. For example, pixel 1, channel 2 expects (1/255 − 0.75) / 2 ≈
    // −0.373.
    for (const int64_t pixel : { int64_t { 0 }, int64_t { 1 }, int64_t { 385 }, side * side - 1 }) {
        for (int channel = 0; channel < 3; ++channel) {
            const float raw = static_cast<float>((channel * side * side + pixel) % 256) / 255.0f;
            EXPECT_FLOAT_EQ(values[pixel * 3 + channel], (raw - mean[channel]) / deviation[channel]);
        }
    }
}
