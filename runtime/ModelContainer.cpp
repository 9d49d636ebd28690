#include "runtime/ModelContainer.h"

#include "runtime/Model.h"
#include "runtime/Tokenizer.h"

namespace glintra::runtime {

int64_t ModelContext::parameterCount() const { return model ? model->parameterCount() : 0; }

std::shared_ptr<ModelContainer> ModelContainer::load(
    const ModelConfiguration& configuration, const std::function<void(double)>& progress)
{
    const auto& folder = configuration.directory;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) throw Error("Model folder not found: " + folder.string());
    if (progress) progress(0.0);
    ModelContext context;
    context.configuration = configuration;
    context.model = Model::load(folder);
    if (progress) progress(0.8);
    context.tokenizer = std::make_shared<Tokenizer>(folder);
    context.processor = std::make_shared<InputProcessor>(folder, *context.tokenizer);
    if (progress) progress(1.0);
    return std::make_shared<ModelContainer>(std::move(context));
}

} // namespace glintra::runtime
