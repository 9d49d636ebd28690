/*
 * Checks the tiling image processor: how a picture is sized and cut into a grid of square tiles
 * plus one global tile, and how resizes keep content centred. It also covers the values tiles hold
 * after rescaling and normalisation, how colour models and alpha become RGB, and how the folder's
 * JSON files are read. checkpointConfig sets three numbers and leaves every other setting at its
 * default. TempFolder holds scratch JSON files.
 */
#include "runtime/ImageProcessor.h"
#include "runtime/Array.h"

#include "VipsTestImages.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

using namespace glintra::runtime;
using namespace glintra::runtime::testing;

namespace {

ImageProcessorConfig checkpointConfig(int longestEdge, int tileSize, int seqLen)
{
    ImageProcessorConfig config;
    config.longestEdge = longestEdge;
    config.tileSize = tileSize;
    config.imageSeqLen = seqLen;
    return config;
}

// In both configurations the longest edge is four tile sides (1536 = 4 × 384, 2048 = 4 × 512), so
// a grid has at most four rows and four columns.
const ImageProcessorConfig kPower = checkpointConfig(1536, 384, 81); // 2.2B
const ImageProcessorConfig kLite = checkpointConfig(2048, 512, 64); // 500M and 256M

// The folder name holds only the process id, so each TempFolder in one run uses the same path. It
// is created on construction and removed with its contents on destruction, and each write replaces
// the whole file.
class TempFolder {
public:
    TempFolder()
        : path_(std::filesystem::temp_directory_path() / ("glintra-processor-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }

private:
    std::filesystem::path path_;
};

} // namespace

TEST(ImageProcessor, TilePlansOfBothCheckpoints)
{
    struct Case {
        const char* name;
        const ImageProcessorConfig* config;
        int width, height;
        int resizedWidth, resizedHeight, rows, cols;
    };
    const Case cases[] = {
        { "power 4:3", &kPower, 1024, 768, 1536, 1152, 3, 4 },
        { "power square", &kPower, 500, 500, 1536, 1536, 4, 4 },
        { "power 16:9 stretched", &kPower, 1920, 1080, 1536, 1152, 3, 4 },
        { "power portrait", &kPower, 768, 1024, 1152, 1536, 4, 3 },
        { "power one pixel", &kPower, 1, 1, 1536, 1536, 4, 4 },
        { "power thin column", &kPower, 1, 1000, 384, 1536, 4, 1 },
        { "lite 4:3", &kLite, 1024, 768, 2048, 1536, 3, 4 },
        { "lite small upscaled", &kLite, 386, 386, 2048, 2048, 4, 4 },
        { "lite 16:9 stretched", &kLite, 3840, 2160, 2048, 1536, 3, 4 },
        { "lite huge", &kLite, 30000, 20000, 2048, 1536, 3, 4 },
        { "lite panorama", &kLite, 4000, 500, 2048, 512, 1, 4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For example, power 1024×768 scales its long side to 1536, which makes the short side
        // 1152 = 3 × 384, giving 3 rows by 4 columns. For 1920×1080 the short side is 864, raised
        // to 1152. A 1×1000 column is raised to one tile width of 384.
        const TilePlan plan = planTiles(c.width, c.height, *c.config);
        EXPECT_EQ(plan.resizedWidth, c.resizedWidth);
        EXPECT_EQ(plan.resizedHeight, c.resizedHeight);
        EXPECT_EQ(plan.rows, c.rows);
        EXPECT_EQ(plan.cols, c.cols);
        EXPECT_EQ(plan.tileCount(), c.rows * c.cols + 1);
    }
}

TEST(ImageProcessor, FirstResizeRoundsTheShortSideUpToEven)
{
    EXPECT_EQ(longestEdgeSize(1000, 333, 1536), (std::array<int, 2> { 1536, 512 })); // 511.5 → 511 → 512
    EXPECT_EQ(longestEdgeSize(333, 1000, 1536), (std::array<int, 2> { 512, 1536 }));
    // A side of one pixel stays 1 instead of being made even.
    EXPECT_EQ(longestEdgeSize(4000, 1, 2048), (std::array<int, 2> { 2048, 1 }));
}

// A soft edge centred in a row of pixels stays centred through every resize the processors make:
// pixel centres map to pixel centres, as in the reference processor's resampler.
TEST(ImageProcessor, ResizesKeepContentCentred)
{
    // Two identical rows, each a smoothstep from 0 to 255 over 40 pixels centred at width/2.
    const auto edgeRow = [](int width) {
        std::vector<uint8_t> values(static_cast<size_t>(width) * 2);
        for (int x = 0; x < width; ++x) {
            const double t = std::clamp((x + 0.5 - width / 2.0) / 40.0 + 0.5, 0.0, 1.0);
            const double smooth = t * t * (3 - 2 * t);
            values[static_cast<size_t>(x)] = values[static_cast<size_t>(width + x)]
                = static_cast<uint8_t>(std::lround(255 * smooth));
        }
        return imageFromBytes(values, width, 2, 1);
    };
    // Where the edge of the first row sits: the dark area left of it, from the row's mean brightness
    // (robust to the rounding of 8-bit values, unlike one crossing).
    const auto edgePosition = [](const vips::VImage& image) {
        const std::vector<double> values = pixelsOf(image.crop(0, 0, image.width(), 1));
        double sum = 0;
        for (double value : values)
            sum += value;
        // The ramp is symmetric about its centre, so the dark area equals the centre's position: a
        // centred edge in a row of `to` pixels gives to/2.
        return image.width() - sum / 255.0;
    };
    struct Case {
        int from, to, resample;
    };
    // The sizes are up- and downscales the processors make, under two resample settings, plus a
    // one-pixel change. A drift of a tenth of a pixel fails.
    const Case cases[] = { { 700, 2048, 1 }, { 700, 2048, 3 }, { 386, 1536, 1 }, { 2048, 512, 1 }, { 1536, 384, 1 },
        { 3000, 2048, 1 }, { 700, 701, 1 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::to_string(c.from) + " -> " + std::to_string(c.to) + " resample " + std::to_string(c.resample));
        const vips::VImage resized = resizeExact(edgeRow(c.from), c.to, 2, c.resample);
        ASSERT_EQ(resized.width(), c.to);
        EXPECT_NEAR(edgePosition(resized), c.to / 2.0, 0.1);
    }
}

TEST(ImageProcessor, UnsplitConfigurationsGiveOneImage)
{
    ImageProcessorConfig noSplitting = kLite;
    noSplitting.imageSplitting = false;
    // Without splitting, only the global image is made, so the grid has no rows.
    TilePlan plan = planTiles(1024, 768, noSplitting);
    EXPECT_EQ(plan.tileCount(), 1);
    EXPECT_EQ(plan.rows, 0);

    // A longest edge equal to the tile side leaves a 0×0 grid, so the global image is the only
    // tile.
    ImageProcessorConfig tileSized = checkpointConfig(384, 384, 81);
    plan = planTiles(100, 50, tileSized);
    EXPECT_EQ(plan.rows, 0);
    EXPECT_EQ(plan.cols, 0);
    EXPECT_EQ(plan.tileCount(), 1);
}

TEST(ImageProcessor, TilesAreCutRowMajorChannelsLastWithTheGlobalImageLast)
{
    // 8×4 pixels with a tile of 4: no resampling before the cut, so tiles hold the source values.
    ImageProcessorConfig config = checkpointConfig(8, 4, 1);
    config.resample = 0;
    config.normalize = false;
    config.rescale = false;
    std::vector<uint8_t> values;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c)
                values.push_back(static_cast<uint8_t>(y * 32 + x * 3 + c));
    // Every value y × 32 + x × 3 + c is at most 119, so each source byte can be told apart in the
    // tiles. The image is cut into one row of two 4×4 tiles plus the global tile.
    const TiledPixels pixels = processImage(imageFromBytes(values, 8, 4, 3), config);

    ASSERT_EQ(pixels.plan.rows, 1);
    ASSERT_EQ(pixels.plan.cols, 2);
    ASSERT_EQ(pixels.values.size(), 3u * 4 * 4 * 3);
    // Values run tile by tile, then row, column and channel, so each tile holds 4 × 4 × 3 floats.
    const auto at = [&](int tile, int y, int x, int c) { return pixels.values[((tile * 4 + y) * 4 + x) * 3 + c]; };
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(at(0, y, x, c), y * 32 + x * 3 + c);
                EXPECT_EQ(at(1, y, x, c), y * 32 + (x + 4) * 3 + c);
            }
    // The global image squeezes the 8 columns into 4, one of each pair of columns.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const float value = at(2, y, x, 0);
            // Which column of a pair survives depends on the resampler, so either one is accepted.
            EXPECT_TRUE(value == y * 32 + 2 * x * 3 || value == y * 32 + (2 * x + 1) * 3) << value;
        }
}

TEST(ImageProcessor, RescalesAndNormalisesToTheConfiguredRange)
{
    // 40×30 fits 16 as 16×12, and 12 rises to 16, giving a 2×2 grid and 5 tiles. As the expected
    // values require a mean and deviation of 0.5, 255 → 1, 0 → −1 and 51 → (0.2 − 0.5) / 0.5 =
    // −0.6.
    const TiledPixels pixels = processImage(solidImage(40, 30, { 255, 0, 51 }), checkpointConfig(16, 8, 4));
    ASSERT_EQ(pixels.plan.tileCount(), 5);
    ASSERT_EQ(pixels.values.size(), 5u * 8 * 8 * 3);
    for (size_t i = 0; i < pixels.values.size(); i += 3) {
        ASSERT_NEAR(pixels.values[i], 1.0f, 1e-5f);
        ASSERT_NEAR(pixels.values[i + 1], -1.0f, 1e-5f);
        ASSERT_NEAR(pixels.values[i + 2], -0.6f, 1e-5f);
    }
}

TEST(ImageProcessor, ColourModelsAndAlphaBecomeRGB)
{
    const ImageProcessorConfig config = checkpointConfig(16, 8, 4);
    struct Case {
        const char* name;
        vips::VImage image;
        std::array<float, 3> expected; // normalised
    };
    startVips();
    const vips::VImage grey = solidImage(10, 10, { 255 });
    const vips::VImage rgb16 = (solidImage(10, 10, { 255, 0, 0 }).cast(VIPS_FORMAT_USHORT) * 257)
                                   .cast(VIPS_FORMAT_USHORT)
                                   .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    const vips::VImage cmykWhite = solidImage(10, 10, { 0, 0, 0, 0 })
                                       .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    // Only the first pixel's three channels are checked, within 0.03. Transparent black goes over
    // white to white; opaque green stays green; grey 0 at full alpha is black; red scaled by 257
    // to 16-bit full range reads as red; CMYK with no ink is white.
    const Case cases[] = {
        { "transparent over white", solidImage(10, 10, { 0, 0, 0, 0 }), { 1, 1, 1 } },
        { "opaque alpha kept colour", solidImage(10, 10, { 0, 255, 0, 255 }), { -1, 1, -1 } },
        { "grey with alpha", solidImage(10, 10, { 0, 255 }), { -1, -1, -1 } },
        { "greyscale", grey, { 1, 1, 1 } },
        { "16-bit", rgb16, { 1, -1, -1 } },
        { "CMYK", cmykWhite, { 1, 1, 1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TiledPixels pixels = processImage(c.image, config);
        ASSERT_EQ(pixels.values.size(), static_cast<size_t>(pixels.plan.tileCount()) * 8 * 8 * 3);
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(pixels.values[channel], c.expected[channel], 0.03f);
    }
}

TEST(ImageProcessor, HugeImagesAreScaledWithoutAFullSizeCopy)
{
    startVips();
    const vips::VImage huge = vips::VImage::black(30000, 20000, vips::VImage::option()->set("bands", 3))
                                  .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // Like the lite huge plan, this gives a 3×4 grid plus the global tile, 13 tiles. Black
    // normalises to −1 in the last value.
    const TiledPixels pixels = processImage(huge, kLite);
    EXPECT_EQ(pixels.plan.tileCount(), 13);
    EXPECT_EQ(pixels.values.size(), 13u * 512 * 512 * 3);
    EXPECT_FLOAT_EQ(pixels.values.back(), -1.0f);
    // Even an 8-bit full-size copy would take 1.8 GB.
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // The peak resident size, in the kB the message names, must stay under 1024 × 1024, about 1
    // GiB, which is below the 1.8 GB of a full-size copy.
    EXPECT_LT(usage.ru_maxrss, 1024L * 1024) << "peak kB";
}

TEST(ImageProcessor, UnreadableImagesFailCleanly)
{
    startVips();
    // A PNG cut short: the header reads, the pixels do not.
    void* buffer = nullptr;
    size_t size = 0;
    vips::VImage::gaussnoise(64, 64).cast(VIPS_FORMAT_UCHAR).write_to_buffer(".png", &buffer, &size);
    // A third of the encoded PNG is kept, and the libvips buffer is released with g_free once
    // copied.
    const std::vector<char> truncated(static_cast<char*>(buffer), static_cast<char*>(buffer) + size / 3);
    g_free(buffer);
    const vips::VImage broken = vips::VImage::new_from_buffer(
        truncated.data(), truncated.size(), "", vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    // libvips reports the missing rows from its worker threads, and now and then the pipeline
    // finishes first: either outcome is fine as long as it is a clean one.
    try {
        // If the pipeline completes, the 64×64 image is planned like any small lite input:
        // 2048×2048 gives a 4×4 grid plus the global tile, 17 tiles.
        EXPECT_EQ(processImage(broken, kLite).plan.tileCount(), 17);
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("could not be read"), std::string::npos) << error.what();
    }
    // An empty VImage with no image behind it must also raise Error.
    EXPECT_THROW(processImage(vips::VImage(), kLite), Error);
}

TEST(ImageProcessor, ReadsTheFolderConfiguration)
{
    TempFolder folder;
    folder.write("preprocessor_config.json", R"({
        "do_convert_rgb": true, "do_image_splitting": true, "do_normalize": true, "do_pad": true,
        "do_rescale": true, "do_resize": true, "image_mean": [0.5, 0.5, 0.5],
        "image_processor_type": "Idefics3ImageProcessor", "image_std": [0.25, 0.5, 0.5],
        "max_image_size": {"longest_edge": 512}, "processor_class": "Idefics3Processor",
        "resample": 1, "rescale_factor": 0.00392156862745098, "size": {"longest_edge": 2048}})");
    folder.write("processor_config.json", R"({"image_seq_len": 64, "processor_class": "Idefics3Processor"})");
    // longestEdge comes from size, tileSize from max_image_size, and imageSeqLen from
    // processor_config.json. The decimal rescale factor equals 1/255.
    const ImageProcessorConfig config = ImageProcessorConfig::fromFolder(folder.path());
    EXPECT_EQ(config.longestEdge, 2048);
    EXPECT_EQ(config.tileSize, 512);
    EXPECT_EQ(config.imageSeqLen, 64);
    EXPECT_EQ(config.resample, 1);
    EXPECT_FLOAT_EQ(config.imageStd[0], 0.25f);
    EXPECT_FLOAT_EQ(config.rescaleFactor, 1.0f / 255.0f);

    // A non-numeric image_seq_len, a file that is not a JSON object and a missing
    // processor_config.json each make reading fail with Error.
    folder.write("processor_config.json", R"({"image_seq_len": "many"})");
    EXPECT_THROW(ImageProcessorConfig::fromFolder(folder.path()), Error);
    folder.write("processor_config.json", "[64]");
    EXPECT_THROW(ImageProcessorConfig::fromFolder(folder.path()), Error);
    std::filesystem::remove(folder.path() / "processor_config.json");
    EXPECT_THROW(ImageProcessorConfig::fromFolder(folder.path()), Error);
}
