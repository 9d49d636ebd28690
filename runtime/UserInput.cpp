#include "runtime/UserInput.h"

#include "runtime/ChatPrompt.h"
#include "runtime/ImageProcessor.h"
#include "runtime/JsonReading.h"
#include "runtime/Tokenizer.h"

#include <algorithm>

namespace glintra::runtime {

struct InputProcessor::Impl {
    ImageProcessorConfig config;
    const Tokenizer& tokenizer;
    int32_t imageTokenId = 0;
};

InputProcessor::InputProcessor(const std::filesystem::path& folder, const Tokenizer& tokenizer)
    : impl_(std::make_unique<Impl>(Impl { ImageProcessorConfig::fromFolder(folder), tokenizer }))
{
    const auto configFile = folder / "config.json";
    const nlohmann::json config = readJsonObject(configFile);
    const std::optional<int32_t> fromTokenizer = tokenizer.tokenId(kImageToken);
    const int64_t id = jsonValue<int64_t>(config, "image_token_id", fromTokenizer.value_or(-1), configFile.string());
    if (id < 0 || id > INT32_MAX) throw Error(configFile.string() + ": no valid image_token_id");
    impl_->imageTokenId = static_cast<int32_t>(id);
}

InputProcessor::~InputProcessor() = default;

LMInput InputProcessor::prepare(const UserInput& input) const
{
    if (input.images.size() > 1) throw Error("Only a single image is allowed for this operation.");

    LMInput result;
    std::string text;
    int64_t expectedImageTokens = 0;
    if (input.images.empty()) {
        text = chatPrompt(input.prompt, nullptr);
    } else {
        const vips::VImage image = applyProcessing(input.images.front(), input.processing);
        TiledPixels tiled = processImage(image, impl_->config);
        const TilePlan& plan = tiled.plan;
        const std::string imageText = expandedImageText(plan.rows, plan.cols, impl_->config.imageSeqLen);
        text = chatPrompt(input.prompt, &imageText);
        expectedImageTokens = static_cast<int64_t>(plan.tileCount()) * impl_->config.imageSeqLen;
        result.image = ProcessedImage {
            Array::fromFloats(std::move(tiled.values), { plan.tileCount(), plan.tileSize, plan.tileSize, 3 }),
            std::nullopt,
        };
    }

    std::vector<int32_t> ids = impl_->tokenizer.encode(text);
    // Every image token must meet one image feature; a prompt that spells the marker itself would not.
    const auto imageTokens = std::count(ids.begin(), ids.end(), impl_->imageTokenId);
    if (imageTokens != expectedImageTokens)
        throw Error("The prompt holds " + std::to_string(imageTokens) + " image tokens where the image gives "
            + std::to_string(expectedImageTokens));
    const auto length = static_cast<int64_t>(ids.size());
    result.text.tokens = Array::fromInts(std::move(ids), { 1, length });
    result.text.mask = onesLike(result.text.tokens);
    return result;
}

std::array<float, 3> InputProcessor::imageMean() const { return impl_->config.imageMean; }
std::array<float, 3> InputProcessor::imageStd() const { return impl_->config.imageStd; }

Array toPixelArray(const vips::VImage& image)
{
    PlanarPixels planes = planarPixels(image);
    return Array::fromFloats(std::move(planes.values), { 1, 3, planes.height, planes.width });
}

} // namespace glintra::runtime
