#include "runtime/ModelContainer.h"

#include "runtime/ImageProcessor.h"
#include "runtime/LanguageModel.h"
#include "runtime/Model.h"
#include "runtime/ThreadPool.h"
#include "runtime/Tokenizer.h"
#include "runtime/VisionModel.h"

#include <algorithm>
#include <string>
#include <vector>

namespace glintra::runtime {

namespace {

// The processor's image settings against what the checkpoint can take: a tile is the image the
// vision tower takes and gives its features per tile, and an image at the longest edge, cut in
// tiles, still fits the text model's context.
void checkImageSettings(const Model& model, const ImageProcessorConfig& config, const std::filesystem::path& folder)
{
    const std::string processorFile = (folder / "processor_config.json").string();
    const std::string preprocessorFile = (folder / "preprocessor_config.json").string();
    const int64_t seqLen = config.imageSeqLen;
    if (const VisionModel* vision = model.vision()) {
        if (seqLen != vision->tokensPerTile())
            throw Error(processorFile + ": \"image_seq_len\" is " + std::to_string(seqLen)
                + ", but the vision tower gives " + std::to_string(vision->tokensPerTile()) + " features per tile");
        if (config.tileSize != vision->imageSize())
            throw Error(preprocessorFile + ": \"max_image_size.longest_edge\" is " + std::to_string(config.tileSize)
                + ", but the vision tower takes tiles of " + std::to_string(vision->imageSize()) + " pixels");
    }
    const int64_t positions = model.language().config().maxPositions;
    if (seqLen > positions)
        throw Error(processorFile + ": \"image_seq_len\" is " + std::to_string(seqLen) + ", more than the "
            + std::to_string(positions) + " positions of the text model");
    const int64_t perSide = (int64_t { config.longestEdge } + config.tileSize - 1) / config.tileSize;
    const int64_t tiles = perSide * perSide + 1; // with the global image
    if (tiles > positions / seqLen)
        throw Error(preprocessorFile + ": \"size.longest_edge\" is " + std::to_string(config.longestEdge)
            + ", so an image gives up to " + std::to_string(tiles) + " tiles of " + std::to_string(seqLen)
            + " tokens, more than the " + std::to_string(positions) + " positions of the text model");
}

// Prompt positions the warm-up adds to its tiles' image tokens: about a description's prompt text.
constexpr int64_t warmUpTextPositions = 64;
// Tiles the warm-up encodes. The tower takes many tiles in groups of two (at both checkpoints'
// tile sizes) and a tiled image's odd count ends in a group of one, each group size with products
// of its own shapes: three tiles meet both.
constexpr int64_t warmUpTiles = 3;

// What a first description would otherwise pay for once, paid at load: the pool's threads, the
// weights' pages, the kernels' workspaces and oneDNN's primitives for the shapes a description
// meets. Blank tiles through the vision tower, a prompt of their features and some text
// positions, one decode step.
void warmUp(ModelContext& context)
{
    const Model& model = *context.model;
    const LanguageModel& language = model.language();
    const TextConfig& config = language.config();
    ThreadPool& pool = ThreadPool::global();
    std::vector<float> embeddings;
    if (const VisionModel* vision = model.vision()) {
        const int64_t size = vision->imageSize();
        const Array tiles
            = Array::fromFloats(LargeVector<float>(static_cast<size_t>(warmUpTiles * size * size * 3), 0.0f),
                { warmUpTiles, size, size, 3 });
        embeddings = vision->encode(tiles, pool);
    }
    const int64_t positions = std::max<int64_t>(1,
        std::min(
            config.maxPositions - 1, static_cast<int64_t>(embeddings.size()) / config.hidden + warmUpTextPositions));
    embeddings.resize(static_cast<size_t>((positions + 1) * config.hidden));
    context.cache = std::make_shared<KVCache>(config);
    KVCache& cache = *context.cache;
    cache.reserve(positions + 1);
    std::vector<float> logits(static_cast<size_t>(config.vocabulary));
    language.forward(embeddings.data(), positions, cache, logits.data(), pool);
    language.forward(embeddings.data() + positions * config.hidden, 1, cache, logits.data(), pool);
    // As after every generation: the cache and activations are made afresh by each one.
    cache.release();
}

} // namespace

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
    checkImageSettings(*context.model, context.processor->config(), folder);
    context.imageSeqLen = context.processor->imageSeqLen();
    context.imageTokenId = context.processor->imageTokenId();
    warmUp(context);
    if (progress) progress(1.0);
    return std::make_shared<ModelContainer>(std::move(context));
}

} // namespace glintra::runtime
