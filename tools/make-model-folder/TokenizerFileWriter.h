#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace glintra::tools {

// A byte-level BPE tokenizer definition in the layout of the SmolLM2 tokenizer.json: the 17
// built-in specials, the 256 byte symbols, merges learnt from a small built-in text and then
// filled up to `baseSize` entries, followed by the given added tokens.
struct AddedToken {
    int32_t id;
    std::string content;
    bool special;
};

nlohmann::ordered_json makeTokenizerJson(int64_t baseSize, const std::vector<AddedToken>& added);

// The 17 special tokens at ids 0…16 of the base vocabulary.
const std::vector<std::string>& builtInSpecials();

} // namespace glintra::tools
