/*
 * Turns a chat message with at most one image into model input: the prompt goes through the chat
 * template, any image is tiled by the checkpoint's processor (or, for the fallback, resampled into
 * a single tile), and the text is tokenized into a [1, n] id array with an all-ones mask. The
 * image token id is settled once in the constructor and then used to check or expand the image
 * tokens. The tokenizer is held by reference, so it must outlive the processor. prepare and
 * prepareTokens share one path that differs only in whether pixels are computed.
 */
#include "runtime/UserInput.h"

#include "runtime/ChatPrompt.h"
#include "runtime/ImageProcessor.h"
#include "runtime/JsonReading.h"
#include "runtime/Tokenizer.h"

#include <algorithm>

namespace glintra::runtime {

// config comes from the folder's processor files and tokenizer is borrowed. imageTokenId stays 0
// until the constructor body fills it in.
struct InputProcessor::Impl {
    ImageProcessorConfig config;
    const Tokenizer& tokenizer;
    int32_t imageTokenId = 0;
};

InputProcessor::InputProcessor(const std::filesystem::path& folder, const Tokenizer& tokenizer)
    : impl_(std::make_unique<Impl>(Impl { ImageProcessorConfig::fromFolder(folder), tokenizer }))
{
    const ConfigReader config = ConfigReader::fromFile(folder / "config.json");
    const std::optional<int32_t> fromTokenizer = tokenizer.tokenId(kImageToken);
    // config.json's image_token_id wins, and the tokenizer's <image> id is only its default. With
    // neither, the constructor fails instead of settling on 0.
    if (!config.has("image_token_id") && !fromTokenizer)
        config.fail("image_token_id", "is missing, and the tokenizer has no <image> token");
    impl_->imageTokenId = config.integer<int32_t>("image_token_id", fromTokenizer.value_or(0), 0);
}

InputProcessor::~InputProcessor() = default;

LMInput InputProcessor::prepare(const UserInput& input) const { return prepare(input, true); }

LMInput InputProcessor::prepareTokens(const UserInput& input) const { return prepare(input, false); }

LMInput InputProcessor::prepare(const UserInput& input, bool withPixels) const
{
    // Checked before any image work, so prepareTokens rejects a second image exactly as prepare
    // does.
    if (input.images.size() > 1) throw Error("Only a single image is allowed for this operation.");

    LMInput result;
    std::string text;
    int64_t expectedImageTokens = 0;
    if (input.images.empty()) {
        text = chatPrompt(input.prompt, nullptr);
    } else {
        // The user's resize, if any, comes first, so tiling plans on the resized image. With
        // withPixels false only planImage runs and tiled.values stays empty; the plan alone fixes
        // the text and the token count.
        const vips::VImage image = applyProcessing(input.images.front(), input.processing);
        TiledPixels tiled;
        if (withPixels)
            tiled = processImage(image, impl_->config);
        else
            tiled.plan = planImage(image, impl_->config);
        const TilePlan& plan = tiled.plan;
        const std::string imageText = expandedImageText(plan.rows, plan.cols, impl_->config.imageSeqLen);
        text = chatPrompt(input.prompt, &imageText);
        // Each tile takes imageSeqLen tokens: a plan of 3 tiles with imageSeqLen 256 must meet
        // exactly 768 image tokens in the encoded prompt.
        expectedImageTokens = static_cast<int64_t>(plan.tileCount()) * impl_->config.imageSeqLen;
        // The pixels move into a [tiles, side, side, 3] array. frames stays empty because the
        // input carries no video.
        if (withPixels)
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
    // Every position is attended: one unpadded sequence.
    result.text.mask = onesLike(result.text.tokens);
    return result;
}

LMInput InputProcessor::singleImageFallbackInput(const UserInput& input) const
{
    if (input.images.size() > 1) throw Error("Only a single image is allowed for this operation.");
    const ImageProcessorConfig& config = impl_->config;

    LMInput result;
    // Here the marker is expanded after encoding, by expandImageTokens to imageSeqLen, and no
    // count check follows. The text is built even when no image is given.
    std::vector<int32_t> ids = expandImageTokens(impl_->tokenizer.encode(singleImagePrompt(input.prompt)),
        impl_->imageTokenId, static_cast<size_t>(config.imageSeqLen));
    const auto length = static_cast<int64_t>(ids.size());
    result.text.tokens = Array::fromInts(std::move(ids), { 1, length });
    result.text.mask = onesLike(result.text.tokens);

    if (!input.images.empty()) {
        // The tone curve comes before the user's processing. The whole image is then squeezed to
        // one tileSize square with no regard to aspect, and channelsLast turns toPixelArray's [1,
        // 3, h, w] into [1, h, w, 3].
        const vips::VImage curved = applyProcessing(toneCurve(input.images.front()), input.processing);
        Array pixels = channelsLast(toPixelArray(resampleBicubic(curved, config.tileSize, config.tileSize)));
        // Follows the processor's flag, so a checkpoint without normalisation gets raw 0…1 values.
        if (config.normalize) pixels = normalised(pixels, config.imageMean, config.imageStd);
        result.image = ProcessedImage { std::move(pixels), std::nullopt };
    }
    return result;
}

const ImageProcessorConfig& InputProcessor::config() const { return impl_->config; }
int64_t InputProcessor::imageSeqLen() const { return impl_->config.imageSeqLen; }
int32_t InputProcessor::imageTokenId() const { return impl_->imageTokenId; }

Array toPixelArray(const vips::VImage& image)
{
    // The three planes come one after another, which is the channels-first order of the shape
    // given here.
    PlanarPixels planes = planarPixels(image);
    return Array::fromFloats(std::move(planes.values), { 1, 3, planes.height, planes.width });
}

} // namespace glintra::runtime
