#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace glintra::runtime {

// The checkpoint's tokenizer (tokenizer.json: byte-level BPE, added tokens, post-processor).
class Tokenizer {
public:
    explicit Tokenizer(const std::filesystem::path& folder);
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Plain encoding: special tokens in the text are recognised, and the tokenizer's own
    // settings decide whether a beginning-of-sequence token is added.
    std::vector<int32_t> encode(const std::string& text) const;
    std::string decode(std::span<const int32_t> ids) const;
    std::optional<int32_t> tokenId(const std::string& token) const;
    std::string token(int32_t id) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace glintra::runtime
