/*
 * Small UTF-8 helpers for the tokenizer and streamed output: encoding one code point, the
 * byte-level BPE alphabet that maps each byte to a printable character, repairing invalid byte
 * runs to U+FFFD, and finding how much of a growing buffer ends on a whole character.
 * validSequence is the strict decoder behind sanitizeUtf8. completeUtf8Prefix only inspects the
 * last three bytes and relies on utf8Length from the header.
 */
#include "runtime/Utf8.h"

#include <vector>

namespace glintra::runtime {

std::string encodeUtf8(uint32_t code)
{
    std::string out;
    // Picks the shortest form by range. U+00E9 is below 0x800, so it gives 0xC0|(0xE9>>6) = 0xC3,
    // then 0x80|(0xE9&0x3F) = 0xA9.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    return out;
}

const std::string& byteLevelSymbol(uint8_t byte)
{
    // Built once, on first call. Printable bytes keep their own code point, and the 68 others take
    // 256, 257, … in byte order. So byte 0 becomes U+0100, newline (10) becomes U+010A, and space
    // (32), the 33rd, becomes U+0120.
    static const std::vector<std::string> table = [] {
        std::vector<std::string> symbols(256);
        uint32_t next = 256;
        for (uint32_t b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            symbols[b] = encodeUtf8(printable ? b : next++);
        }
        return symbols;
    }();
    return table[byte];
}

namespace {

// The length of the valid sequence at `i`, or 0 when it is invalid or cut short.
size_t validSequence(std::string_view bytes, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    size_t length;
    uint32_t code;
    // Leads 0x80–0xC1 are refused: continuation bytes, and C0/C1, which could only start overlong
    // two-byte forms. Leads above 0xF4 could only give codes past U+10FFFF.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input counts as invalid.
    if (i + length > bytes.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3f);
    }
    // Refuses overlong three- and four-byte forms and surrogates: E0 80 80 decodes to 0, below
    // 0x800, so it is invalid.
    if ((length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff)))
        || (length == 4 && (code < 0x10000 || code > 0x10ffff)))
        return 0;
    return length;
}

} // namespace

std::string sanitizeUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t length = validSequence(bytes, i);
        // Only the one offending byte is replaced and scanning resumes after it, so a cut E2 82 at
        // the end becomes two U+FFFD.
        if (length == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

size_t completeUtf8Prefix(std::string_view bytes)
{
    // Look back at most three bytes for a lead byte whose sequence is not complete yet.
    const size_t n = bytes.size();
    // Take 'a' followed by E2 82. Back 1 is a continuation byte; back 2 is the lead of a
    // three-byte sequence with only two bytes present. The result is 1, and the two bytes wait for
    // the next chunk. An ASCII byte or a complete lead found first means everything is whole.
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xc0) == 0x80) continue; // continuation byte: keep looking for the lead
        if (c >= 0xc0 && utf8Length(c) > back) return n - back;
        return n;
    }
    // Three trailing continuation bytes leave nothing withheld, since a lead four back would
    // complete a four-byte character.
    return n;
}

} // namespace glintra::runtime
