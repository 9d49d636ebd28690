// libFuzzer target: loading a tokenizer.json must fail with Error or give a tokenizer that
// encodes and decodes without crashing.
#include "runtime/Array.h"
#include "runtime/Tokenizer.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto tokenizer = glintra::runtime::Tokenizer::fromJson(text, "tokenizer.json");
        const auto ids = tokenizer->encode("Hello <image> world 123\n\n\xe2\x98\x83\xff");
        tokenizer->decode(ids);
        tokenizer->decode(std::vector<int32_t> { -1, 0, 1, 1 << 30 });
    } catch (const glintra::runtime::Error&) {
    }
    return 0;
}
