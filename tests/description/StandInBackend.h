#pragma once

#include "description/ModelBackend.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace glintra::test {

// A model runtime stand-in: loads nothing, prepares the token ids it is given, streams the
// events it is given, and records what the engine asked of it.
class StandInBackend : public ModelBackend {
public:
    // Set before the engine runs.
    std::optional<std::string> loadFailure;
    int64_t parameters = 500'000'000;
    std::vector<int32_t> preparedTokens { 1, 2, 3 };
    std::vector<int32_t> encodedTokens { 1, 2, 3 };
    std::vector<runtime::GenerationEvent> events;
    std::optional<std::string> generateFailure;
    std::array<float, 3> mean { 0.5f, 0.5f, 0.5f };
    std::array<float, 3> std { 0.5f, 0.5f, 0.5f };
    // The pixel array the image operations give; a ramp [1, 3, h, w] when unset.
    std::optional<runtime::Array> pixels;

    // Holding a gate makes load or generate wait until it is opened.
    void holdLoads() { gate(loadGate_, true); }
    void releaseLoads() { gate(loadGate_, false); }
    void holdGeneration() { gate(generateGate_, true); }
    void releaseGeneration() { gate(generateGate_, false); }

    // Recorded; read when the engine is done.
    std::vector<std::filesystem::path> loadedFolders;
    std::vector<std::string> prompts;
    std::vector<size_t> imageCounts;
    std::vector<std::string> encodedTexts;
    std::vector<runtime::LMInput> generatedInputs;
    std::vector<runtime::GenerateParameters> generatedParameters;
    std::vector<std::string> delivered; // pieces the engine saw before it stopped the stream
    std::vector<uint64_t> seeds;
    int cacheClears = 0;

    std::shared_ptr<runtime::ModelContainer> load(const runtime::ModelConfiguration& configuration) override
    {
        wait(loadGate_);
        std::lock_guard lock(mutex_);
        loadedFolders.push_back(configuration.directory);
        if (loadFailure) throw runtime::Error(*loadFailure);
        runtime::ModelContext context;
        context.configuration = configuration;
        return std::make_shared<runtime::ModelContainer>(std::move(context));
    }

    int64_t parameterCount(const runtime::ModelContext&) override { return parameters; }

    runtime::LMInput prepare(const runtime::ModelContext&, const runtime::UserInput& input) override
    {
        std::lock_guard lock(mutex_);
        prompts.push_back(input.prompt);
        imageCounts.push_back(input.images.size());
        runtime::LMInput result;
        const auto count = static_cast<int64_t>(preparedTokens.size());
        result.text.tokens = runtime::Array::fromInts(preparedTokens, { 1, count });
        result.text.mask = runtime::onesLike(result.text.tokens);
        return result;
    }

    std::vector<int32_t> encode(const runtime::ModelContext&, const std::string& text) override
    {
        std::lock_guard lock(mutex_);
        encodedTexts.push_back(text);
        return encodedTokens;
    }

    std::array<float, 3> imageMean(const runtime::ModelContext&) override { return mean; }
    std::array<float, 3> imageStd(const runtime::ModelContext&) override { return std; }

    void generate(const runtime::LMInput& input, const runtime::GenerateParameters& parameters, runtime::ModelContext&,
        const runtime::GenerationHandler& handler) override
    {
        wait(generateGate_);
        {
            std::lock_guard lock(mutex_);
            generatedInputs.push_back(input);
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

    runtime::Array pixelArray(
        const vips::VImage&, const runtime::UserInput::Processing&, int width, int height) override
    {
        if (pixels) return *pixels;
        std::vector<float> values(3 * static_cast<size_t>(width) * height);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<float>(i % 256) / 255.0f;
        return runtime::Array::fromFloats(std::move(values), { 1, 3, height, width });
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
