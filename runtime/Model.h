#pragma once

#include "runtime/LanguageModel.h"
#include "runtime/UserInput.h"
#include "runtime/Weights.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace glintra::runtime {

class ThreadPool;
class VisionModel;

// A loaded SmolVLM checkpoint: the text decoder and, when the file holds one, the vision
// tower with its connector. The tensors stay in the file's mapping.
class Model {
public:
    Model(std::shared_ptr<const Weights> weights, const nlohmann::json& config);
    ~Model();
    // Reads config.json and the weights of a folder. Throws Error.
    static std::shared_ptr<Model> load(const std::filesystem::path& folder);

    const LanguageModel& language() const { return language_; }
    const VisionModel* vision() const { return vision_.get(); }
    int32_t imageTokenId() const { return imageTokenId_; }
    const nlohmann::json& config() const { return config_; }
    // Elements stored in all tensors (a packed word counts once), as MLX counts parameters.
    int64_t parameterCount() const { return weights_->storedElementCount(); }

    // The input's token embeddings [n, hidden], the image's features in place of its image
    // tokens. Throws Error when the image and its tokens do not match or no tower is loaded.
    // Pixels moved in are freed as soon as the tower has read them.
    std::vector<float> embedInput(LMInput input, ThreadPool& pool) const;

private:
    std::shared_ptr<const Weights> weights_;
    nlohmann::json config_;
    LanguageModel language_;
    std::unique_ptr<VisionModel> vision_;
    int32_t imageTokenId_ = -1;
};

// The ids of an input's token array ([1, n] or [n]).
std::vector<int32_t> inputTokenIds(const LMInput& input);

} // namespace glintra::runtime
