#pragma once

#include "runtime/Generate.h"
#include "runtime/UserInput.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace glintra::runtime {

class KVCache;
class Model;
class Tokenizer;

// How a model is identified and loaded: a local folder, no tokenizer override.
struct ModelConfiguration {
    std::filesystem::path directory;
    std::set<std::string> extraEOSTokens;
};

// The loaded model with its input processor and tokenizer.
struct ModelContext {
    ModelConfiguration configuration;
    std::shared_ptr<Model> model;
    std::shared_ptr<Tokenizer> tokenizer;
    std::shared_ptr<InputProcessor> processor;
    // Read once at load: image tokens per tile ("image_seq_len" of processor_config.json) and the
    // image token's id ("image_token_id" of config.json). A folder this runtime loads has both.
    std::optional<int64_t> imageSeqLen;
    std::optional<int64_t> imageTokenId;
    // The key/value cache with the decoder's activations, kept from one generation to the next so
    // its buffers are made and paged in once (at load); made on first use when absent.
    std::shared_ptr<KVCache> cache;

    int64_t parameterCount() const;
};

// Holds one loaded model; work against it runs one piece at a time.
class ModelContainer {
public:
    // Reads the model, its tokenizer and its input processor from the folder. Throws Error, also
    // for image settings that the checkpoint cannot take.
    static std::shared_ptr<ModelContainer> load(
        const ModelConfiguration& configuration, const std::function<void(double)>& progress = {});

    // Runs the work with the model's context on the calling thread and returns its result;
    // an exception from the work is passed on.
    template <typename Work> auto perform(Work&& work)
    {
        std::lock_guard lock(mutex_);
        return work(context_);
    }

    explicit ModelContainer(ModelContext context)
        : context_(std::move(context))
    {
    }

private:
    std::mutex mutex_;
    ModelContext context_;
};

} // namespace glintra::runtime
