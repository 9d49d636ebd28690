#pragma once

#include "runtime/Generate.h"
#include "runtime/ModelContainer.h"
#include "runtime/UserInput.h"

#include <cstdint>
#include <memory>

namespace glintra {

// The model runtime as the description engine uses it. The engine reaches the runtime
// only through this, so tests can put a stand-in in its place; runtimeBackend() is the
// real one. load() runs on a worker thread; prepare() and generate() inside the container's
// work; seed() and clearCache() on the main thread.
class ModelBackend {
public:
    virtual ~ModelBackend() = default;

    struct LoadedModel {
        std::shared_ptr<runtime::ModelContainer> container;
        int64_t parameterCount = 0;
    };
    // Reads the folder's model, tokenizer and input processor and counts the parameters;
    // throws runtime::Error.
    virtual LoadedModel load(const runtime::ModelConfiguration& configuration) = 0;

    enum class Layout {
        processor, // as the checkpoint's processor tiles the image
        singleImageFallback, // the whole image as one tile (InputProcessor::singleImageFallbackInput)
        processorTokens, // the processor's token ids alone, no image (InputProcessor::prepareTokens)
    };
    virtual runtime::LMInput prepare(runtime::ModelContext& context, const runtime::UserInput& input, Layout layout)
        = 0;

    // The input is moved in, so that its pixels go once the image is encoded.
    virtual void generate(runtime::LMInput input, const runtime::GenerateParameters& parameters,
        runtime::ModelContext& context, const runtime::GenerationHandler& handler)
        = 0;

    virtual void seed(uint64_t value) = 0;
    virtual void clearCache() = 0;
};

// The real runtime. Open for wrappers that watch a call (tests, benchmarks).
class RuntimeBackend : public ModelBackend {
public:
    LoadedModel load(const runtime::ModelConfiguration& configuration) override;
    runtime::LMInput prepare(runtime::ModelContext& context, const runtime::UserInput& input, Layout layout) override;
    void generate(runtime::LMInput input, const runtime::GenerateParameters& parameters, runtime::ModelContext& context,
        const runtime::GenerationHandler& handler) override;
    void seed(uint64_t value) override;
    void clearCache() override;
};

std::shared_ptr<ModelBackend> runtimeBackend();

} // namespace glintra
