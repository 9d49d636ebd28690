/*
 * Turns named tensors into .safetensors files and packs float matrices into affine quantized
 * codes. Each add call stores a type, shape and fill callback in a name-keyed map, and byte or
 * float data is wrapped into such a callback. Nothing is encoded for the file until writeSubset,
 * which first computes every offset for the JSON header and then runs the fills in that same
 * order, so header and data agree. quantize works on its own and shares no state with the writer.
 */
#include "tools/make-model-folder/SafeTensorsWriter.h"

#include "runtime/Array.h"
#include "runtime/Half.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace glintra::tools {

using runtime::TensorType;

// f32 values take 4 bytes each; every other type takes 2, using the half encoding for f16 and the
// bfloat16 one for anything else.
std::vector<std::byte> encodeFloats(const std::vector<float>& values, TensorType type)
{
    std::vector<std::byte> bytes(values.size() * runtime::byteSize(type));
    for (size_t i = 0; i < values.size(); ++i) {
        if (type == TensorType::f32) {
            std::memcpy(bytes.data() + 4 * i, &values[i], 4);
        } else {
            const uint16_t half
                = type == TensorType::f16 ? runtime::floatToHalf(values[i]) : runtime::floatToBfloat16(values[i]);
            std::memcpy(bytes.data() + 2 * i, &half, 2);
        }
    }
    return bytes;
}

void SafeTensorsWriter::add(const std::string& name, TensorType type, std::vector<int64_t> shape, Fill fill)
{
    entries_[name] = Entry { type, std::move(shape), std::move(fill) };
}

void SafeTensorsWriter::add(
    const std::string& name, TensorType type, std::vector<int64_t> shape, std::vector<std::byte> data)
{
    // Data shorter than the tensor leaves the rest of writeSubset's zeroed buffer at zero; longer
    // data is cut to the tensor size.
    auto shared = std::make_shared<std::vector<std::byte>>(std::move(data));
    add(name, type, std::move(shape),
        [shared](std::byte* out, size_t bytes) { std::memcpy(out, shared->data(), std::min(bytes, shared->size())); });
}

void SafeTensorsWriter::addFloats(
    const std::string& name, TensorType type, std::vector<int64_t> shape, const std::vector<float>& values)
{
    add(name, type, std::move(shape), encodeFloats(values, type));
}

std::vector<std::string> SafeTensorsWriter::names() const
{
    std::vector<std::string> result;
    for (const auto& entry : entries_)
        result.push_back(entry.first);
    return result;
}

namespace {

size_t entryBytes(TensorType type, const std::vector<int64_t>& shape)
{
    size_t count = 1;
    for (int64_t extent : shape)
        count *= static_cast<size_t>(extent);
    return count * runtime::byteSize(type);
}

} // namespace

size_t SafeTensorsWriter::totalBytes() const
{
    size_t total = 0;
    for (const auto& [name, entry] : entries_)
        total += entryBytes(entry.type, entry.shape);
    return total;
}

void SafeTensorsWriter::write(const std::filesystem::path& path) const { writeSubset(path, names()); }

void SafeTensorsWriter::writeSubset(const std::filesystem::path& path, const std::vector<std::string>& names) const
{
    std::vector<std::pair<std::string, const Entry*>> chosen;
    for (const auto& name : names)
        chosen.emplace_back(name, &entries_.at(name));
    nlohmann::ordered_json header;
    header["__metadata__"] = { { "format", "mlx" } };
    size_t offset = 0;
    // Offsets count from the start of the data area in the order of names: an f16 [2, 3] tensor
    // takes [0, 12] and the next one starts at 12.
    for (const auto& [name, entryPointer] : chosen) {
        const Entry& entry = *entryPointer;
        const size_t bytes = entryBytes(entry.type, entry.shape);
        header[name] = { { "dtype", std::string(runtime::typeName(entry.type)) }, { "shape", entry.shape },
            { "data_offsets", { offset, offset + bytes } } };
        offset += bytes;
    }
    std::string text = header.dump();
    // Spaces pad the header to a multiple of 8 so the data, after the 8-byte length prefix, starts
    // 8-aligned: a 101-byte header becomes 104.
    text.append((8 - (text.size() % 8)) % 8, ' ');

    const auto temporary = std::filesystem::path(path.string() + ".partial");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw runtime::Error("cannot write " + temporary.string());
        uint64_t length = text.size();
        unsigned char lengthBytes[8];
        for (int i = 0; i < 8; ++i)
            lengthBytes[i] = static_cast<unsigned char>(length >> (8 * i));
        out.write(reinterpret_cast<const char*>(lengthBytes), 8);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::vector<std::byte> buffer;
        for (const auto& [name, entry] : chosen) {
            // One buffer is reused for each tensor, so only the largest tensor sits in memory at
            // once.
            buffer.assign(entryBytes(entry->type, entry->shape), std::byte { 0 });
            entry->fill(buffer.data(), buffer.size());
            out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        }
        if (!out.flush()) throw runtime::Error("cannot write " + temporary.string());
    }
    // The stream is closed at the end of the block above, so the rename only moves a fully flushed
    // file into place.
    std::filesystem::rename(temporary, path);
}

QuantizedTensors quantize(const std::vector<float>& values, int64_t rows, int64_t cols, int bits, int groupSize)
{
    QuantizedTensors result;
    const int perWord = 32 / bits;
    const uint32_t levels = (1u << bits) - 1u;
    const int64_t groups = cols / groupSize;
    result.words.assign(static_cast<size_t>(rows * cols / perWord), 0u);
    result.scales.resize(static_cast<size_t>(rows * groups));
    result.biases.resize(static_cast<size_t>(rows * groups));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t g = 0; g < groups; ++g) {
            const float* group = values.data() + r * cols + g * groupSize;
            const float low = *std::min_element(group, group + groupSize);
            const float high = *std::max_element(group, group + groupSize);
            // Each group maps [low, high] onto 0…levels: with low −1, high 2 and 4 bits, scale is
            // 0.2 and 0.5 becomes round(1.5 / 0.2) = 8, read back as 0.2·8 − 1 = 0.6.
            float scale = (high - low) / static_cast<float>(levels);
            // A constant group would give scale zero; the tiny scale instead makes every code 0,
            // which reads back as low.
            if (scale == 0) scale = 1e-8f;
            result.scales[static_cast<size_t>(r * groups + g)] = scale;
            result.biases[static_cast<size_t>(r * groups + g)] = low;
            for (int k = 0; k < groupSize; ++k) {
                const int64_t c = g * groupSize + k;
                const auto q = static_cast<uint32_t>(
                    std::clamp(std::lround((group[k] - low) / scale), 0L, static_cast<long>(levels)));
                // Column c goes into the word holding element r·cols + c, at bit offset bits·(c
                // mod perWord), lowest bits first; with 4 bits, column 9 lands in the row's second
                // word at shift 4.
                result.words[static_cast<size_t>((r * cols + c) / perWord)] |= q << (bits * (c % perWord));
            }
        }
    return result;
}

} // namespace glintra::tools
