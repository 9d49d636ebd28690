// The engine on the real model runtime.
#include "description/ModelBackend.h"

#include "runtime/Tokenizer.h"

namespace glintra {
namespace {

class RuntimeBackend final : public ModelBackend {
public:
    std::shared_ptr<runtime::ModelContainer> load(const runtime::ModelConfiguration& configuration) override
    {
        return runtime::ModelContainer::load(configuration);
    }

    int64_t parameterCount(const runtime::ModelContext& context) override { return context.parameterCount(); }

    runtime::LMInput prepare(const runtime::ModelContext& context, const runtime::UserInput& input) override
    {
        return context.processor->prepare(input);
    }

    std::vector<int32_t> encode(const runtime::ModelContext& context, const std::string& text) override
    {
        return context.tokenizer->encode(text);
    }

    std::array<float, 3> imageMean(const runtime::ModelContext& context) override
    {
        return context.processor->imageMean();
    }

    std::array<float, 3> imageStd(const runtime::ModelContext& context) override
    {
        return context.processor->imageStd();
    }

    void generate(const runtime::LMInput& input, const runtime::GenerateParameters& parameters,
        runtime::ModelContext& context, const runtime::GenerationHandler& handler) override
    {
        runtime::generate(input, parameters, context, handler);
    }

    runtime::Array pixelArray(
        const vips::VImage& image, const runtime::UserInput::Processing& processing, int width, int height) override
    {
        const vips::VImage processed = runtime::applyProcessing(runtime::toneCurve(image), processing);
        return runtime::toPixelArray(runtime::resampleBicubic(processed, width, height));
    }

    void seed(uint64_t value) override { runtime::seed(value); }
    void clearCache() override { runtime::clearCache(); }
};

} // namespace

std::shared_ptr<ModelBackend> runtimeBackend() { return std::make_shared<RuntimeBackend>(); }

} // namespace glintra
