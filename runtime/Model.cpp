/*
 * Loads a checkpoint into a text decoder and an optional vision tower, and builds prompt
 * embeddings in which image-token positions receive vision features. load checks model_type and
 * reads config.json and the weights. The constructor builds the tower only when its patch
 * embedding tensor exists. embedInput embeds the ids, checks the image tokens against the tower's
 * feature rows, encodes the pixels and copies the features over those positions in order.
 */
#include "runtime/Model.h"

#include "runtime/JsonReading.h"
#include "runtime/ThreadPool.h"
#include "runtime/VisionModel.h"

#include <algorithm>
#include <cstring>

namespace glintra::runtime {

namespace {

// Idefics3's default, for a config.json that leaves the key out.
constexpr int32_t kDefaultImageTokenId = 128257;

} // namespace

Model::Model(std::shared_ptr<const Weights> weights, const nlohmann::json& config)
    : weights_(std::move(weights))
    , config_(config)
    , language_(*weights_, config)
{
    // The presence of this tensor alone decides whether a vision tower is built; text-only
    // checkpoints leave vision_ null.
    if (weights_->contains("vision_model.embeddings.patch_embedding.weight"))
        vision_ = std::make_unique<VisionModel>(*weights_, config);
    imageTokenId_ = ConfigReader(config, "config.json").integer<int32_t>("image_token_id", kDefaultImageTokenId, 0);
}

Model::~Model() = default;

std::shared_ptr<Model> Model::load(const std::filesystem::path& folder)
{
    const nlohmann::json json = readJsonObject(folder / "config.json");
    const ConfigReader config(json, (folder / "config.json").string());
    const std::string type = config.string("model_type", "idefics3");
    // Both names are accepted; a missing key falls back to idefics3.
    if (type != "idefics3" && type != "smolvlm")
        throw Error(config.file() + ": unsupported model_type \"" + type + "\" (idefics3 expected)");
    return std::make_shared<Model>(Weights::load(folder), json);
}

std::vector<int32_t> inputTokenIds(const LMInput& input)
{
    const Array& tokens = input.text.tokens;
    // Accepts shape [n] or [1, n]; rank 0, rank above 2, or a batch other than 1 is rejected.
    if (tokens.dtype() != DType::int32 || tokens.ndim() == 0 || tokens.ndim() > 2
        || (tokens.ndim() == 2 && tokens.dim(0) != 1))
        throw Error("the model input's token ids must be an int32 array of shape [1, n]");
    return tokens.toInts();
}

std::vector<float> Model::embedInput(LMInput input, ThreadPool& pool) const
{
    const std::vector<int32_t> ids = inputTokenIds(input);
    const int64_t hidden = language_.config().hidden;
    std::vector<float> embeddings(ids.size() * static_cast<size_t>(hidden));
    language_.embed(ids, embeddings.data());
    // A text-only input returns here and never needs the tower.
    if (!input.image) return embeddings;

    if (!vision_) throw Error("This model has no vision tower, so it cannot take an image");
    Array& pixels = input.image->pixels;
    if (pixels.ndim() != 4 || pixels.dim(3) != 3)
        throw Error("the image's pixels must be an array of shape [tiles, height, width, 3]");
    std::vector<int64_t> positions;
    // Every position holding the image token id is collected, in prompt order.
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == imageTokenId_) positions.push_back(static_cast<int64_t>(i));
    const int64_t rows = vision_->featureRows(pixels.dim(0));
    // The counts are compared before the costly encode, so a mismatched prompt fails fast.
    if (static_cast<int64_t>(positions.size()) != rows)
        throw Error("The prompt holds " + std::to_string(positions.size()) + " image tokens where the image gives "
            + std::to_string(rows) + " features");
    // The pixels are moved in, so the tower can free them once read.
    const std::vector<float> features = vision_->encode(std::move(pixels), pool.size());
    if (static_cast<int64_t>(features.size()) != rows * hidden)
        throw Error("the vision tower's output does not fit the text model's width");
    // The k-th feature row overwrites the embedding at the k-th image token's position.
    for (size_t k = 0; k < positions.size(); ++k)
        std::memcpy(embeddings.data() + positions[k] * hidden, features.data() + static_cast<int64_t>(k) * hidden,
            static_cast<size_t>(hidden) * sizeof(float));
    return embeddings;
}

} // namespace glintra::runtime
