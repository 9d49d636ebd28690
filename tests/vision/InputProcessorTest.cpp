/*
 * Checks how the input processor turns a prompt and at most one image into token ids, a mask and
 * pixel tiles for the lite and power layouts. It also checks that a tiny written model gives the
 * same description twice. TinyFolder writes a small model folder and keeps a tokenizer and a
 * processor built on it. photo makes a solid-colour input, and single reads a text that must be
 * one token.
 */
#include "runtime/ChatPrompt.h"
#include "runtime/Generate.h"
#include "runtime/ImageProcessor.h"
#include "runtime/ModelContainer.h"
#include "runtime/Tokenizer.h"
#include "runtime/UserInput.h"
#include "tools/make-model-folder/ModelFolderWriter.h"

#include "VipsTestImages.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

using namespace glintra::runtime;
using namespace glintra::runtime::testing;
using glintra::tools::ModelSize;
namespace fs = std::filesystem;

namespace {

// A tiny written model folder of one layout, removed afterwards.
class TinyFolder {
public:
    // The name holds the process id and the layout, so a lite and a power folder can exist at
    // once. processor_ is declared after tokenizer_, so it is built after the tokenizer it is
    // given and destroyed before it.
    explicit TinyFolder(ModelSize size)
        : path_(fs::temp_directory_path()
            / ("glintra-input-" + std::to_string(::getpid()) + (size == ModelSize::tiny ? "-lite" : "-power")))
    {
        glintra::tools::ModelFolderOptions options;
        options.size = size;
        facts_ = glintra::tools::writeModelFolder(path_, options);
        tokenizer_ = std::make_unique<Tokenizer>(path_);
        processor_ = std::make_unique<InputProcessor>(path_, *tokenizer_);
    }
    ~TinyFolder() { fs::remove_all(path_); }

    const fs::path& path() const { return path_; }
    const glintra::tools::ModelFolderFacts& facts() const { return facts_; }
    const Tokenizer& tokenizer() const { return *tokenizer_; }
    const InputProcessor& processor() const { return *processor_; }

private:
    fs::path path_;
    glintra::tools::ModelFolderFacts facts_;
    std::unique_ptr<Tokenizer> tokenizer_;
    std::unique_ptr<InputProcessor> processor_;
};

UserInput photo(int width, int height, std::string prompt = "Describe the image.")
{
    UserInput input;
    input.prompt = std::move(prompt);
    input.images.push_back(solidImage(width, height, { 255, 0, 51 }));
    return input;
}

int32_t single(const Tokenizer& tokenizer, const std::string& text)
{
    const std::vector<int32_t> ids = tokenizer.encode(text);
    EXPECT_EQ(ids.size(), 1u) << text;
    // A text that is not exactly one token records a failure and yields −1.
    return ids.empty() ? -1 : ids.front();
}

void append(std::vector<int32_t>& ids, const std::vector<int32_t>& more)
{
    ids.insert(ids.end(), more.begin(), more.end());
}

} // namespace

TEST(InputProcessor, LiteLayoutUsesTheGridTokensWithOneDoubleLineBreak)
{
    const TinyFolder folder(ModelSize::tiny);
    const Tokenizer& tokenizer = folder.tokenizer();
    const int64_t seqLen = folder.facts().imageSeqLen;
    const LMInput input = folder.processor().prepare(photo(40, 30)); // 4:3 → 3 rows × 4 columns

    const int32_t fake = single(tokenizer, kFakeImageToken), image = folder.facts().imageTokenId;
    // The expected lite sequence: each tile is the fake token, its row-and-column token and seqLen
    // image tokens. Each row ends in a line break, the last row in a double one. Then comes the
    // global image framed the same way, a closing fake token and the prompt.
    std::vector<int32_t> expected = tokenizer.encode("<|im_start|>User:");
    for (int row = 1; row <= 3; ++row) {
        for (int col = 1; col <= 4; ++col) {
            expected.push_back(fake);
            expected.push_back(single(tokenizer, "<row_" + std::to_string(row) + "_col_" + std::to_string(col) + ">"));
            expected.insert(expected.end(), seqLen, image);
        }
        expected.push_back(single(tokenizer, row < 3 ? "\n" : "\n\n"));
    }
    expected.push_back(fake);
    expected.push_back(single(tokenizer, kGlobalImageToken));
    expected.insert(expected.end(), seqLen, image);
    expected.push_back(fake);
    append(expected, tokenizer.encode("Describe the image.<end_of_utterance>\nAssistant:"));

    const int64_t n = static_cast<int64_t>(expected.size());
    EXPECT_EQ(input.text.tokens.shape(), (std::vector<int64_t> { 1, n }));
    EXPECT_EQ(input.text.tokens.toInts(), expected);
    EXPECT_EQ(input.text.mask.shape(), (std::vector<int64_t> { 1, n }));
    EXPECT_EQ(input.text.mask.toInts(), std::vector<int32_t>(static_cast<size_t>(n), 1));

    ASSERT_TRUE(input.image);
    const int64_t side = folder.facts().imageSize;
    // There are 13 tiles = 3 × 4 + 1, each imageSize square and channels last. The colour 255, 0,
    // 51 normalises to 1, −1 and −0.6, seen in the first two values and the last.
    EXPECT_EQ(input.image->pixels.shape(), (std::vector<int64_t> { 13, side, side, 3 }));
    const auto pixels = input.image->pixels.floats();
    EXPECT_NEAR(pixels[0], 1.0f, 1e-5f);
    EXPECT_NEAR(pixels[1], -1.0f, 1e-5f);
    EXPECT_NEAR(pixels[pixels.size() - 1], -0.6f, 1e-5f);
}

TEST(InputProcessor, PowerLayoutSpellsTheMarkersAsText)
{
    const TinyFolder folder(ModelSize::tinyPower);
    const Tokenizer& tokenizer = folder.tokenizer();
    struct Case {
        int width, height, rows, cols;
    };
    // The cases are 4:3, square, a single pixel and a tall 3×200 strip, which gets one column of
    // four rows.
    for (const Case c : { Case { 40, 30, 3, 4 }, Case { 10, 10, 4, 4 }, Case { 1, 1, 4, 4 }, Case { 3, 200, 4, 1 } }) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const LMInput input = folder.processor().prepare(photo(c.width, c.height));
        const std::vector<int32_t> ids = input.text.tokens.toInts();
        const int64_t tiles = c.rows * c.cols + 1;
        // Each tile, grid and global alike, contributes imageSeqLen image tokens, and the pixels
        // hold one tile per entry on the first axis.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), folder.facts().imageTokenId), tiles * folder.facts().imageSeqLen);
        EXPECT_EQ(input.image->pixels.dim(0), tiles);
        // One computation: the text the ids spell is the expansion of this very tiling.
        const std::string imageText = expandedImageText(c.rows, c.cols, static_cast<int>(folder.facts().imageSeqLen));
        EXPECT_EQ(tokenizer.decode(ids), chatPrompt("Describe the image.", &imageText));
        // The same ids without the pixels, for telling whether the one-tile input must take over.
        const LMInput tokensOnly = folder.processor().prepareTokens(photo(c.width, c.height));
        EXPECT_EQ(tokensOnly.text.tokens.toInts(), ids);
        EXPECT_FALSE(tokensOnly.image);
    }
    // A prompt that spells the image marker is refused by prepareTokens as well as by prepare.
    EXPECT_THROW(folder.processor().prepareTokens(photo(8, 8, "What is <image>?")), Error);
}

TEST(InputProcessor, TextOnlyAndFaultyInputs)
{
    const TinyFolder folder(ModelSize::tiny);
    UserInput text;
    text.prompt = "Hello";
    const LMInput plain = folder.processor().prepare(text);
    EXPECT_FALSE(plain.image);
    // With no image, only the chat template wraps the prompt, and no pixels are given.
    EXPECT_EQ(
        plain.text.tokens.toInts(), folder.tokenizer().encode("<|im_start|>User: Hello<end_of_utterance>\nAssistant:"));

    UserInput two = photo(8, 8);
    two.images.push_back(two.images.front());
    try {
        folder.processor().prepare(two);
        ADD_FAILURE() << "two images were accepted";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Only a single image is allowed for this operation.");
    }
    // A prompt that spells the image marker would leave a token without a feature.
    EXPECT_THROW(folder.processor().prepare(photo(8, 8, "What is <image>?")), Error);

    // The tiny folder's mean and deviation are 0.5 in every channel, which maps 0..1 to −1..1.
    EXPECT_EQ(folder.processor().config().imageMean, (std::array<float, 3> { 0.5f, 0.5f, 0.5f }));
    EXPECT_EQ(folder.processor().config().imageStd, (std::array<float, 3> { 0.5f, 0.5f, 0.5f }));

    fs::remove(folder.path() / "processor_config.json");
    // Without processor_config.json, construction fails with Error.
    EXPECT_THROW(InputProcessor(folder.path(), folder.tokenizer()), Error);
}

TEST(InputProcessor, TinyModelDescribesASmallImageDeterministically)
{
    // Both layouts are loaded from their folders. With temperature 0 and at most 8 tokens,
    // describing the same prepared input twice must give equal text.
    for (const ModelSize size : { ModelSize::tiny, ModelSize::tinyPower }) {
        const TinyFolder folder(size);
        const auto container = ModelContainer::load({ folder.path() });
        GenerateParameters parameters;
        parameters.temperature = 0.0f;
        parameters.maxTokens = 8;
        const auto describe = [&](const LMInput& input) {
            std::string text;
            container->perform([&](ModelContext& context) {
                // Chunk texts are joined, other event kinds are ignored, and the callback returns
                // true for every event.
                generate(input, parameters, context, [&](const GenerationEvent& event) {
                    if (event.kind == GenerationEvent::Kind::chunk) text += event.text;
                    return true;
                });
            });
            return text;
        };
        // The input is prepared inside perform with the container's own processor, and the result
        // is returned out of it.
        const LMInput prepared = container->perform([](ModelContext& context) {
            UserInput input = photo(48, 20);
            return context.processor->prepare(input);
        });
        const std::string first = describe(prepared);
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(describe(prepared), first);

        // The whole image as one tile.
        const LMInput handBuilt = container->perform([](ModelContext& context) {
            UserInput input = photo(48, 20);
            // The one-tile fallback is checked only for repeatability, not against the tiled
            // description.
            return context.processor->singleImageFallbackInput(input);
        });
        const std::string fallback = describe(handBuilt);
        EXPECT_EQ(describe(handBuilt), fallback);
    }
}

TEST(InputProcessor, TheSingleImageFallbackIsTheWholeImageAsOneNormalisedTile)
{
    const TinyFolder folder(ModelSize::tinyPower);
    const Tokenizer& tokenizer = folder.tokenizer();
    const int32_t image = folder.facts().imageTokenId;
    const auto seqLen = static_cast<size_t>(folder.facts().imageSeqLen);
    const int64_t side = folder.facts().imageSize;

    // Magenta: after the tone curve and the checkpoint's normalisation (mean and deviation 0.5),
    // full channels are 1 and empty ones -1.
    UserInput input;
    input.prompt = "Describe the image.";
    input.images.push_back(solidImage(300, 100, { 255, 0, 255 }));
    const LMInput single = folder.processor().singleImageFallbackInput(input);

    // The expected ids are the single-image prompt with its marker expanded into exactly seqLen
    // image tokens, and every mask entry is 1.
    const std::vector<int32_t> expected
        = expandImageTokens(tokenizer.encode(singleImagePrompt("Describe the image.")), image, seqLen);
    EXPECT_EQ(single.text.tokens.shape(), (std::vector<int64_t> { 1, static_cast<int64_t>(expected.size()) }));
    EXPECT_EQ(single.text.tokens.toInts(), expected);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), image), static_cast<int64_t>(seqLen));
    EXPECT_EQ(single.text.mask.toInts(), std::vector<int32_t>(expected.size(), 1));
    ASSERT_TRUE(single.image.has_value());
    EXPECT_FALSE(single.image->frames.has_value());
    // There is one tile and no frames: the 300×100 image becomes a single imageSize square. The
    // first, middle and last pixels all read as magenta.
    ASSERT_EQ(single.image->pixels.shape(), (std::vector<int64_t> { 1, side, side, 3 }));
    const auto values = single.image->pixels.floats();
    for (const size_t pixel :
        { size_t { 0 }, static_cast<size_t>(side * side / 2), static_cast<size_t>(side * side - 1) }) {
        EXPECT_NEAR(values[pixel * 3], 1.0f, 1e-4f);
        EXPECT_NEAR(values[pixel * 3 + 1], -1.0f, 1e-4f);
        EXPECT_NEAR(values[pixel * 3 + 2], 1.0f, 1e-4f);
    }

    // No image: the image tokens stand alone. Two: the single-image error.
    const LMInput textOnly = folder.processor().singleImageFallbackInput({ "Describe the image.", {}, {} });
    EXPECT_FALSE(textOnly.image.has_value());
    EXPECT_EQ(textOnly.text.tokens.toInts(), expected);
    input.images.push_back(input.images.front());
    try {
        folder.processor().singleImageFallbackInput(input);
        ADD_FAILURE() << "two images were accepted";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Only a single image is allowed for this operation.");
    }
}
