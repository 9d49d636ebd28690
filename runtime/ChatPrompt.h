#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace glintra::runtime {

// Marker strings of the SmolVLM tokenizers. The 256M/500M tokenizers know the row/column and
// global markers as single tokens; the 2.2B one spells them as ordinary text.
inline constexpr const char* kImageToken = "<image>";
inline constexpr const char* kFakeImageToken = "<fake_token_around_image>";
inline constexpr const char* kGlobalImageToken = "<global-img>";
inline constexpr const char* kEndOfUtterance = "<end_of_utterance>";

// The checkpoints' chat template for one user message (the image first when there is one)
// followed by the generation prompt. `imageText` stands in the image's place.
std::string chatPrompt(const std::string& prompt, const std::string* imageText);

// The text that stands for one image of `rows` × `cols` tiles (0 × 0 when unsplit) and its
// global image: `imageSeqLen` image tokens per tile, each tile behind its markers.
std::string expandedImageText(int rows, int cols, int imageSeqLen);

// The template of a hand-built one-image input: as chatPrompt with the image marker, but with a
// blank between the marker and the prompt.
std::string singleImagePrompt(const std::string& prompt);

// Token ids with every image token repeated `count` times; with no image token among them,
// `count` image tokens are put in front.
std::vector<int32_t> expandImageTokens(const std::vector<int32_t>& ids, int32_t imageTokenId, size_t count);

} // namespace glintra::runtime
