/*
 * Checks the chat prompt text, the image text for unsplit and tiled images, and the splicing of
 * image token ids into a token list, against exact strings and counts.
 */
#include "runtime/ChatPrompt.h"

#include <gtest/gtest.h>

using namespace glintra::runtime;

namespace {

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search resumes after the whole match, so overlapping matches count once; for example
    // "aaa" holds "aa" once.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::string repeated(const std::string& part, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

} // namespace

TEST(ChatPrompt, RendersOneUserMessageAndTheGenerationPrompt)
{
    const std::string image = "<image>";
    EXPECT_EQ(chatPrompt("Describe the image.", &image),
        "<|im_start|>User:<image>Describe the image.<end_of_utterance>\nAssistant:");
    // Without an image, a blank follows "User:"; with one, the image text takes that place with no
    // blank.
    EXPECT_EQ(chatPrompt("Hello", nullptr), "<|im_start|>User: Hello<end_of_utterance>\nAssistant:");
}

TEST(ChatPrompt, UnsplitImageIsTheGlobalImageAlone)
{
    EXPECT_EQ(expandedImageText(0, 0, 3),
        "<fake_token_around_image><global-img><image><image><image><fake_token_around_image>");
}

TEST(ChatPrompt, SplitImageListsTilesRowByRowThenTheGlobalImage)
{
    const std::string tiles = repeated("<image>", 2);
    // Each row of tiles ends with a newline, and one more newline comes before the global image.
    const std::string expected = "<fake_token_around_image><row_1_col_1>" + tiles
        + "<fake_token_around_image><row_1_col_2>" + tiles + "\n" + "<fake_token_around_image><row_2_col_1>" + tiles
        + "<fake_token_around_image><row_2_col_2>" + tiles + "\n" + "\n<fake_token_around_image><global-img>" + tiles
        + "<fake_token_around_image>";
    EXPECT_EQ(expandedImageText(2, 2, 2), expected);
}

TEST(ChatPrompt, TokenCountsOfTheCheckpointsGrids)
{
    struct Case {
        int rows, cols, seqLen;
    };
    for (const Case c : { Case { 3, 4, 64 }, Case { 4, 4, 81 }, Case { 4, 1, 64 } }) {
        const std::string text = expandedImageText(c.rows, c.cols, c.seqLen);
        // For 3 rows by 4 columns with 64 tokens each: 13 images, 832 image tokens, 14 wrapper
        // tokens (one before each image and one closing), 12 row labels and 4 newlines.
        const size_t tiles = static_cast<size_t>(c.rows * c.cols + 1);
        EXPECT_EQ(occurrences(text, "<image>"), tiles * c.seqLen);
        EXPECT_EQ(occurrences(text, "<fake_token_around_image>"), tiles + 1);
        EXPECT_EQ(occurrences(text, "<global-img>"), 1u);
        EXPECT_EQ(occurrences(text, "<row_"), tiles - 1);
        EXPECT_EQ(occurrences(text, "\n"), static_cast<size_t>(c.rows + 1));
        EXPECT_NE(
            text.find("<row_" + std::to_string(c.rows) + "_col_" + std::to_string(c.cols) + ">"), std::string::npos);
    }
}

TEST(ChatPrompt, TheHandBuiltOneImageInputKeepsABlankAfterTheImage)
{
    // Unlike chatPrompt, this puts a blank between the image and the text.
    EXPECT_EQ(singleImagePrompt("Describe the image."),
        "<|im_start|>User:<image> Describe the image.<end_of_utterance>\nAssistant:");
}

TEST(ChatPrompt, ImageTokensExpandInPlaceOrInFront)
{
    const struct {
        const char* name;
        std::vector<int32_t> ids;
        int32_t imageToken;
        size_t count;
        std::vector<int32_t> expanded;
    } cases[] = {
        { "in place", { 1, 20, 7, 30, 2 }, 7, 3, { 1, 20, 7, 7, 7, 30, 2 } },
        { "each one", { 7, 5, 7 }, 7, 2, { 7, 7, 5, 7, 7 } },
        { "none: in front", { 1, 2, 3 }, 9, 2, { 9, 9, 1, 2, 3 } },
        { "empty", {}, 9, 2, { 9, 9 } },
        { "zero copies", { 1, 9, 2 }, 9, 0, { 1, 2 } },
    };
    // Each image token becomes count copies; with none present the copies go in front, and zero
    // copies removes the token.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expandImageTokens(c.ids, c.imageToken, c.count), c.expanded);
    }
}
