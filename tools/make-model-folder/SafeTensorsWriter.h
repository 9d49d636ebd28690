#pragma once

#include "runtime/SafeTensors.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace glintra::tools {

// Writes a .safetensors file as MLX does: header keys sorted, data 8-byte aligned,
// metadata {"format": "mlx"}. Tensor bytes are produced one tensor at a time while writing,
// so multi-gigabyte files never sit in memory whole.
class SafeTensorsWriter {
public:
    using Fill = std::function<void(std::byte* data, size_t bytes)>;

    void add(const std::string& name, runtime::TensorType type, std::vector<int64_t> shape, Fill fill);
    void add(
        const std::string& name, runtime::TensorType type, std::vector<int64_t> shape, std::vector<std::byte> data);
    void addFloats(const std::string& name, runtime::TensorType type, std::vector<int64_t> shape,
        const std::vector<float>& values); // stored as f32, f16 or bf16

    std::vector<std::string> names() const;
    size_t totalBytes() const;
    // Writes beside the target and renames over it, so a failed run leaves no half file.
    void write(const std::filesystem::path& path) const;
    void writeSubset(const std::filesystem::path& path, const std::vector<std::string>& names) const;

private:
    struct Entry {
        runtime::TensorType type;
        std::vector<int64_t> shape;
        Fill fill;
    };
    std::map<std::string, Entry> entries_;
};

// MLX affine quantization of a float matrix [rows, cols]: packed uint32 words, and per group a
// scale and a bias (stored as `scaleType`), with w ≈ scale·q + bias.
struct QuantizedTensors {
    std::vector<uint32_t> words;
    std::vector<float> scales;
    std::vector<float> biases;
};
QuantizedTensors quantize(const std::vector<float>& values, int64_t rows, int64_t cols, int bits, int groupSize);

// Stores float values in the given float type.
std::vector<std::byte> encodeFloats(const std::vector<float>& values, runtime::TensorType type);

} // namespace glintra::tools
