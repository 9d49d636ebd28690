#pragma once

#include "runtime/Array.h"

#include <vips/vips8>

#include <array>
#include <filesystem>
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

    // The folder's normalisation values (image_mean, image_std).
    std::array<float, 3> imageMean() const;
    std::array<float, 3> imageStd() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Image operations used when the engine builds an input itself.
vips::VImage toneCurve(const vips::VImage& image); // linear → sRGB transfer function
vips::VImage applyProcessing(const vips::VImage& image, const UserInput::Processing& processing);
vips::VImage resampleBicubic(const vips::VImage& image, int width, int height); // exact size, aspect not kept
Array toPixelArray(const vips::VImage& image); // float32 RGB in 0…1, [1, 3, height, width]

} // namespace glintra::runtime
