#pragma once

#include "description/ModelBackend.h"
#include "runtime/JsonReading.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace glintra::test {

// A model runtime stand-in: loads no model, only the two image-token values of the folder's JSON
// files (as far as they read); prepares the token ids it is given, streams the events it is
// given, and records what the engine asked of it.
class StandInBackend : public ModelBackend {
public:
    // Set before the engine runs.
    std::optional<std::string> loadFailure;
    int64_t parameters = 500'000'000;
    std::vector<int32_t> preparedTokens { 1, 2, 3 };
    std::vector<int32_t> fallbackTokens { 4, 5, 6 }; // the single-image fallback's input
    std::vector<runtime::GenerationEvent> events;
    std::optional<std::string> generateFailure;

    // Holding a gate makes load or generate wait until it is opened.
    void holdLoads() { gate(loadGate_, true); }
    void releaseLoads() { gate(loadGate_, false); }
    void holdGeneration() { gate(generateGate_, true); }
    void releaseGeneration() { gate(generateGate_, false); }

    // Recorded; read when the engine is done.
    std::vector<std::filesystem::path> loadedFolders;
    std::vector<std::string> prompts;
    std::vector<size_t> imageCounts;
    std::vector<Layout> layouts;
    std::vector<runtime::LMInput> generatedInputs;
    std::vector<runtime::GenerateParameters> generatedParameters;
    std::vector<std::string> delivered; // pieces the engine saw before it stopped the stream
    std::vector<uint64_t> seeds;
    int cacheClears = 0;

    LoadedModel load(const runtime::ModelConfiguration& configuration) override
    {
        wait(loadGate_);
        std::lock_guard lock(mutex_);
        loadedFolders.push_back(configuration.directory);
        if (loadFailure) throw runtime::Error(*loadFailure);
        runtime::ModelContext context;
        context.configuration = configuration;
        context.imageSeqLen = readInteger(configuration.directory / "processor_config.json", "image_seq_len", 1);
        context.imageTokenId = readInteger(configuration.directory / "config.json", "image_token_id", 0);
        return { std::make_shared<runtime::ModelContainer>(std::move(context)), parameters };
    }

    runtime::LMInput prepare(runtime::ModelContext&, const runtime::UserInput& input, Layout layout) override
    {
        std::lock_guard lock(mutex_);
        prompts.push_back(input.prompt);
        imageCounts.push_back(input.images.size());
        layouts.push_back(layout);
        const std::vector<int32_t>& tokens = layout == Layout::singleImageFallback ? fallbackTokens : preparedTokens;
        runtime::LMInput result;
        const auto count = static_cast<int64_t>(tokens.size());
        result.text.tokens = runtime::Array::fromInts(tokens, { 1, count });
        result.text.mask = runtime::onesLike(result.text.tokens);
        return result;
    }

    void generate(runtime::LMInput input, const runtime::GenerateParameters& parameters, runtime::ModelContext&,
        const runtime::GenerationHandler& handler) override
    {
        wait(generateGate_);
        {
            std::lock_guard lock(mutex_);
            generatedInputs.push_back(std::move(input));
            generatedParameters.push_back(parameters);
            if (generateFailure) throw runtime::Error(*generateFailure);
        }
        for (const auto& event : events) {
            {
                std::lock_guard lock(mutex_);
                delivered.push_back(event.text);
            }
            if (!handler(event)) return;
        }
    }

    void seed(uint64_t value) override
    {
        std::lock_guard lock(mutex_);
        seeds.push_back(value);
    }

    void clearCache() override
    {
        std::lock_guard lock(mutex_);
        ++cacheClears;
    }

private:
    // The value as the runtime reads it, or none where the runtime would refuse the file.
    static std::optional<int64_t> readInteger(
        const std::filesystem::path& file, const std::string& key, int64_t minimum)
    {
        try {
            const runtime::ConfigReader config = runtime::ConfigReader::fromFile(file);
            if (!config.has(key)) return std::nullopt;
            return config.integer<int64_t>(key, 0, minimum);
        } catch (const runtime::Error&) {
            return std::nullopt;
        }
    }

    void gate(bool& held, bool value)
    {
        {
            std::lock_guard lock(mutex_);
            held = value;
        }
        changed_.notify_all();
    }

    void wait(bool& held)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !held; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool loadGate_ = false;
    bool generateGate_ = false;
};

} // namespace glintra::test
