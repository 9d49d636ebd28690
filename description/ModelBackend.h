#pragma once

#include "runtime/Array.h"
#include "runtime/Generate.h"
#include "runtime/ModelContainer.h"
#include "runtime/UserInput.h"

#include <vips/vips8>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace glintra {

// The model runtime as the description engine uses it. The engine reaches the runtime
// only through this, so tests can put a stand-in in its place; runtimeBackend() is the
// real one. Everything but load() is called inside the container's work, off the main thread.
class ModelBackend {
public:
    virtual ~ModelBackend() = default;

    // Reads the folder's model, tokenizer and input processor; throws runtime::Error.
    virtual std::shared_ptr<runtime::ModelContainer> load(const runtime::ModelConfiguration& configuration) = 0;

    virtual int64_t parameterCount(const runtime::ModelContext& context) = 0;
    virtual runtime::LMInput prepare(const runtime::ModelContext& context, const runtime::UserInput& input) = 0;
    virtual std::vector<int32_t> encode(const runtime::ModelContext& context, const std::string& text) = 0;
    // The folder's normalisation values (image_mean, image_std).
    virtual std::array<float, 3> imageMean(const runtime::ModelContext& context) = 0;
    virtual std::array<float, 3> imageStd(const runtime::ModelContext& context) = 0;
    virtual void generate(const runtime::LMInput& input, const runtime::GenerateParameters& parameters,
        runtime::ModelContext& context, const runtime::GenerationHandler& handler)
        = 0;

    // Tone curve, the input's processing, a bicubic resample to exactly width × height,
    // then the pixel array as the runtime gives it ([1, 3, height, width], values 0…1).
    virtual runtime::Array pixelArray(
        const vips::VImage& image, const runtime::UserInput::Processing& processing, int width, int height)
        = 0;

    virtual void seed(uint64_t value) = 0;
    virtual void clearCache() = 0;
};

std::shared_ptr<ModelBackend> runtimeBackend();

} // namespace glintra
