#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glintra::runtime {

// The checkpoint's tokenizer (tokenizer.json: byte-level BPE with its pre-tokenizer, added
// tokens matched whole, the byte-level decoder).
class Tokenizer {
public:
    explicit Tokenizer(const std::filesystem::path& folder);
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Plain encoding: special tokens in the text are recognised, and the tokenizer's own
    // settings decide whether a beginning-of-sequence token is added.
    std::vector<int32_t> encode(const std::string& text) const;
    // The added tokens (image placeholders and grid positions, turn markers, reserved ones) are
    // the checkpoints' markup, special or not: `skip` leaves them out, as generated text does.
    enum class AddedTokens { keep, skip };
    std::string decode(std::span<const int32_t> ids, AddedTokens added = AddedTokens::keep) const;
    bool isAdded(int32_t id) const;
    std::optional<int32_t> tokenId(const std::string& token) const;
    std::string token(int32_t id) const;

    // The bytes one id stands for (an added token: its text). Streaming output joins these
    // and emits only whole UTF-8 characters.
    std::string bytesOf(int32_t id) const;
    int64_t vocabularySize() const; // one past the largest id
    // The end-of-sequence token that tokenizer_config.json (or special_tokens_map.json) names.
    std::optional<std::string> eosToken() const;

    // A tokenizer from the text of a tokenizer.json; `name` appears in error messages.
    static std::unique_ptr<Tokenizer> fromJson(std::string_view text, const std::string& name);

private:
    Tokenizer() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace glintra::runtime
