#pragma once

#include "runtime/LargeBuffer.h"

#include <vips/vips8>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace glintra::runtime {

// The checkpoint's image processor settings (preprocessor_config.json and processor_config.json).
struct ImageProcessorConfig {
    bool convertRGB = true;
    bool resize = true;
    int longestEdge = 1456; // size.longest_edge: the first resize
    bool imageSplitting = true;
    int tileSize = 364; // max_image_size.longest_edge: tile and global image side
    int resample = 1; // PIL's numbering: 0 nearest, 1 Lanczos, 2 bilinear, 3 bicubic, 4 box, 5 Hamming
    bool rescale = true;
    float rescaleFactor = 1.0f / 255.0f;
    bool normalize = true;
    std::array<float, 3> imageMean { 0.5f, 0.5f, 0.5f };
    std::array<float, 3> imageStd { 0.5f, 0.5f, 0.5f };
    bool pad = true;
    int imageSeqLen = 0; // image tokens per tile

    // Reads both files of a model folder; a missing key keeps the processor's default.
    // Throws Error when a file is missing or malformed.
    static ImageProcessorConfig fromFolder(const std::filesystem::path& folder);
};

// How one image is cut: rows × cols tiles of the resized image (none when unsplit) plus the
// global image, all tileSize × tileSize. The prompt expansion and the pixels both follow it.
struct TilePlan {
    int resizedWidth = 0; // the image that is cut into tiles
    int resizedHeight = 0;
    int rows = 0;
    int cols = 0;
    int tileSize = 0;
    int tileCount() const { return rows * cols + 1; }
};

// The pixels of one prepared image, channels-last [tiles, tileSize, tileSize, 3].
struct TiledPixels {
    TilePlan plan;
    LargeVector<float> values;
};

// The size after the first resize: the longest edge becomes `longestEdge`, the other side
// keeps the aspect ratio, rounded down and then up to an even number.
std::array<int, 2> longestEdgeSize(int width, int height, int longestEdge);
// The size after the second resize: both sides rounded up to whole tiles.
std::array<int, 2> tileMultipleSize(int width, int height, int tileSize);
TilePlan planTiles(int width, int height, const ImageProcessorConfig& config);

// Any image libvips reads in the sRGB colour space, alpha kept: turned upright by its
// orientation tag, embedded profiles applied, greyscale, CMYK and 16-bit converted. Float sRGB images stay float
// (0…255).
vips::VImage toSRGB(const vips::VImage& image);

// Any image libvips reads, as 8-bit sRGB with three bands: embedded profiles applied,
// greyscale, CMYK and 16-bit converted, alpha composited over the background.
vips::VImage toRGB(const vips::VImage& image, const std::array<double, 3>& background);

// libvips' message of a failed operation, trimmed, with libvips' error buffer cleared.
std::string vipsErrorText(const vips::VError& error);

inline constexpr int kResampleBicubic = 3; // PIL's code for bicubic

// Resizes to exactly width × height with the given PIL resample code, as 8-bit pixels.
vips::VImage resizeExact(const vips::VImage& image, int width, int height, int resample);

// Runs the whole image processor on one image. Throws Error for an image that cannot be read.
TiledPixels processImage(const vips::VImage& image, const ImageProcessorConfig& config);
// The plan processImage follows for the image, read from its size alone (no pixel is made).
TilePlan planImage(const vips::VImage& image, const ImageProcessorConfig& config);

// The sRGB colour values of an image, alpha dropped, in 0…1, planar: [3, height, width].
struct PlanarPixels {
    int width = 0;
    int height = 0;
    std::vector<float> values;
};
PlanarPixels planarPixels(const vips::VImage& image);

} // namespace glintra::runtime
