#pragma once

#include "runtime/Array.h"

#include <vips/vips8>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace glintra::runtime {

// The chat input: one user message (the prompt) with its images, no videos.
struct UserInput {
    struct Processing {
        std::optional<std::pair<int, int>> resize; // width, height; none keeps the image's size
    };
    std::string prompt;
    std::vector<vips::VImage> images;
    Processing processing;
};

// The image part of a model input: pixels channels-last, [tiles, height, width, 3].
struct ProcessedImage {
    Array pixels;
    std::optional<std::vector<std::pair<int, int>>> frames;
};

// The model input: token ids [1, n] with their mask, and the image's pixels (or none).
struct LMInput {
    struct Text {
        Array tokens;
        Array mask;
    };
    Text text;
    std::optional<ProcessedImage> image;
};

class Tokenizer;
struct ImageProcessorConfig;

// The checkpoint's input processor: chat template, image tiling and prompt expansion,
// as the folder's preprocessor_config.json and processor_config.json say.
class InputProcessor {
public:
    InputProcessor(const std::filesystem::path& folder, const Tokenizer& tokenizer);
    ~InputProcessor();
    InputProcessor(const InputProcessor&) = delete;
    InputProcessor& operator=(const InputProcessor&) = delete;

    // Throws Error for more than one image ("Only a single image is allowed for this operation.").
    LMInput prepare(const UserInput& input) const;
    // The token ids prepare() gives, with the same checks, but no image: its pixels are never
    // made. Enough to tell how many image tokens the processor's layout takes.
    LMInput prepareTokens(const UserInput& input) const;

    // The image whole as one tile with imageSeqLen() image tokens, built by hand rather than by
    // the checkpoint's processor: for a model whose prompt has no room for the processor's tiles.
    // The same template with a blank after the image; pixels tone-curved, resampled bicubically
    // to the tile side, channels last and normalised as the processor normalises. Throws Error
    // for more than one image, as prepare does.
    LMInput singleImageFallbackInput(const UserInput& input) const;

    const ImageProcessorConfig& config() const;
    int64_t imageSeqLen() const; // image tokens per tile (processor_config.json)
    int32_t imageTokenId() const; // config.json's image_token_id, else the tokenizer's <image>

private:
    LMInput prepare(const UserInput& input, bool withPixels) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Image operations used when an input is built by hand.
vips::VImage toneCurve(const vips::VImage& image); // linear → sRGB transfer function
vips::VImage applyProcessing(const vips::VImage& image, const UserInput::Processing& processing);
vips::VImage resampleBicubic(const vips::VImage& image, int width, int height); // exact size, aspect not kept
Array toPixelArray(const vips::VImage& image); // float32 RGB in 0…1, [1, 3, height, width]
// A pixel array brought to [1, height, width, 3]: a 2-dimensional one gains a channel axis, a
// 3-dimensional one a batch axis, a channels-first one is transposed. Throws Error for any
// other shape.
Array channelsLast(Array pixels);
// (value - mean) / std per channel of a channels-last array.
Array normalised(const Array& pixels, const std::array<float, 3>& mean, const std::array<float, 3>& std);

} // namespace glintra::runtime
