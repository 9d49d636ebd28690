#pragma once

#include <string>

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

} // namespace glintra::runtime
