// libFuzzer target: the safetensors header parser must reject any input with Error, never crash.
#include "runtime/Array.h"
#include "runtime/SafeTensors.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte splits the input into a header and the data section it describes.
    if (size < 1) return 0;
    const size_t headerSize = std::min<size_t>(size - 1, data[0] * 4u);
    const std::string_view header(reinterpret_cast<const char*>(data + 1), headerSize);
    const auto* section = reinterpret_cast<const std::byte*>(data + 1 + headerSize);
    const size_t sectionSize = size - 1 - headerSize;
    try {
        const auto tensors = glintra::runtime::SafeTensorsFile::parseHeader(header, section, sectionSize, "fuzz");
        for (const auto& [name, info] : tensors) {
            // Every accepted range lies inside the data section: touch its ends.
            if (info.bytes > 0) {
                volatile std::byte first = info.data[0];
                volatile std::byte last = info.data[info.bytes - 1];
                (void)first;
                (void)last;
            }
        }
    } catch (const glintra::runtime::Error&) {
    }
    return 0;
}
