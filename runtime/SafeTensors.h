#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace glintra::runtime {

enum class TensorType { f32, f16, bf16, u32, i32, u8, i8, u16, i16, i64, u64, f64, boolean };

size_t byteSize(TensorType type);
std::string_view typeName(TensorType type); // the file's spelling: "F16", "U32", ...

// One tensor inside a mapped file: its bytes stay in the mapping.
struct TensorInfo {
    std::string name;
    TensorType type = TensorType::f32;
    std::vector<int64_t> shape;
    const std::byte* data = nullptr;
    size_t bytes = 0;

    int64_t elementCount() const;
    int64_t dim(int axis) const { return shape.at(static_cast<size_t>(axis)); }
};

// A .safetensors file, memory-mapped read-only. The header is checked in full on opening:
// every tensor's type, shape and byte range must agree with each other and fit the file.
class SafeTensorsFile {
public:
    explicit SafeTensorsFile(const std::filesystem::path& path);
    ~SafeTensorsFile();
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    // Parses a header (the JSON text after the length word) against a data section of
    // `dataSize` bytes at `data`. Throws Error naming `fileName` and the problem.
    static std::map<std::string, TensorInfo> parseHeader(
        std::string_view header, const std::byte* data, size_t dataSize, const std::string& fileName);

    const std::filesystem::path& path() const { return path_; }
    const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }

private:
    std::filesystem::path path_;
    void* mapping_ = nullptr;
    size_t mappedSize_ = 0;
    std::map<std::string, TensorInfo> tensors_;
    std::map<std::string, std::string> metadata_;
};

} // namespace glintra::runtime
