#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace glintra::runtime {

// Length of the UTF-8 sequence a lead byte starts (1 for a stray continuation byte).
inline size_t utf8Length(unsigned char lead)
{
    if (lead < 0xc0) return 1;
    if (lead < 0xe0) return 2;
    if (lead < 0xf0) return 3;
    return 4;
}

std::string encodeUtf8(uint32_t code);

// GPT-2's byte-level alphabet: every byte as a printable character (' ' → "Ġ", '\n' → "Ċ").
const std::string& byteLevelSymbol(uint8_t byte);

// Invalid sequences become U+FFFD, as a lossy UTF-8 decoder would show them.
std::string sanitizeUtf8(std::string_view bytes);

// How many leading bytes of `bytes` end on a character boundary, so that a stream can hold
// back a character whose last bytes have not arrived yet.
size_t completeUtf8Prefix(std::string_view bytes);

} // namespace glintra::runtime
