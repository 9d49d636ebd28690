/*
 * Builds the chat-template text the tokenizer reads. chatPrompt wraps one user message and the
 * generation prompt. expandedImageText writes the markers and repeated image tokens that replace
 * one image, and expandImageTokens does the same repetition on token ids already produced.
 * singleImagePrompt is chatPrompt with a lone image marker followed by a blank.
 */
#include "runtime/ChatPrompt.h"

namespace glintra::runtime {

std::string chatPrompt(const std::string& prompt, const std::string* imageText)
{
    // The template puts no blank after "User:" when the message opens with an image.
    std::string text = "<|im_start|>User:";
    if (imageText)
        text += *imageText;
    else
        text += ' ';
    text += prompt;
    text += kEndOfUtterance;
    text += "\nAssistant:";
    return text;
}

std::string expandedImageText(int rows, int cols, int imageSeqLen)
{
    std::string imageTokens;
    // Seven bytes per copy, the length of kImageToken, so the loop below never reallocates.
    imageTokens.reserve(static_cast<size_t>(imageSeqLen) * 7);
    for (int i = 0; i < imageSeqLen; ++i)
        imageTokens += kImageToken;

    const std::string globalTile = std::string(kFakeImageToken) + kGlobalImageToken + imageTokens + kFakeImageToken;
    // An unsplit image is the global tile alone.
    if (rows <= 0 || cols <= 0) return globalTile;

    std::string text;
    for (int row = 1; row <= rows; ++row) {
        for (int col = 1; col <= cols; ++col) {
            text += kFakeImageToken;
            // Markers count from 1: a 2 × 3 split writes <row_1_col_1> through <row_2_col_3>, row
            // by row.
            text += "<row_" + std::to_string(row) + "_col_" + std::to_string(col) + ">";
            text += imageTokens;
        }
        text += '\n';
    }
    // With the row break above this becomes one "\n\n" token, as in the checkpoints' training.
    text += '\n';
    text += globalTile;
    return text;
}

std::string singleImagePrompt(const std::string& prompt)
{
    const std::string imageText = std::string(kImageToken) + ' ';
    return chatPrompt(prompt, &imageText);
}

std::vector<int32_t> expandImageTokens(const std::vector<int32_t>& ids, int32_t imageTokenId, size_t count)
{
    std::vector<int32_t> expanded;
    expanded.reserve(ids.size() + count);
    bool found = false;
    for (const int32_t id : ids) {
        if (id == imageTokenId) {
            expanded.insert(expanded.end(), count, imageTokenId);
            found = true;
        } else {
            expanded.push_back(id);
        }
    }
    // Ids with no image token get the whole run at the front.
    if (!found) expanded.insert(expanded.begin(), count, imageTokenId);
    return expanded;
}

} // namespace glintra::runtime
