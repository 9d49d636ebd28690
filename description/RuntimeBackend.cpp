/*
 * Implements the model backend by forwarding to the runtime. load builds a container and asks it
 * for the parameter count, prepare picks the processor call that matches the layout, and the
 * remaining calls pass straight through.
 */
#include "description/ModelBackend.h"
#include "description/WordTagger.h"

namespace glintra {

ModelBackend::LoadedModel RuntimeBackend::load(const runtime::ModelConfiguration& configuration)
{
    LoadedModel loaded;
    loaded.container = runtime::ModelContainer::load(configuration);
    // perform runs the lambda with the container's context, and its result becomes the count.
    loaded.parameterCount
        = loaded.container->perform([](runtime::ModelContext& context) { return context.parameterCount(); });
    // The file-name tagger's data is read here too, while the window says it is loading, rather
    // than when the first description's file is renamed.
    defaultWordTagger();
    return loaded;
}

runtime::LMInput RuntimeBackend::prepare(runtime::ModelContext& context, const runtime::UserInput& input, Layout layout)
{
    switch (layout) {
    case Layout::singleImageFallback:
        return context.processor->singleImageFallbackInput(input);
    case Layout::processorTokens:
        return context.processor->prepareTokens(input);
    case Layout::processor:
        break;
    }
    // Layout::processor falls out of the switch to reach the processor's own tiling.
    return context.processor->prepare(input);
}

void RuntimeBackend::generate(runtime::LMInput input, const runtime::GenerateParameters& parameters,
    runtime::ModelContext& context, const runtime::GenerationHandler& handler)
{
    runtime::generate(std::move(input), parameters, context, handler);
}

void RuntimeBackend::seed(uint64_t value) { runtime::seed(value); }
void RuntimeBackend::clearCache() { runtime::clearCache(); }

// Each call makes a new backend; the type holds no data of its own.
std::shared_ptr<ModelBackend> runtimeBackend() { return std::make_shared<RuntimeBackend>(); }

} // namespace glintra
