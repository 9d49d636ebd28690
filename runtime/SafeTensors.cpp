/*
 * Opens a .safetensors file by mapping it read-only, reading the 8-byte little-endian header
 * length, and validating the JSON header. Each tensor entry becomes a TensorInfo whose data points
 * into the mapping. String values under __metadata__ go into a separate map. The type table serves
 * both byteSize/typeName and the header's dtype lookup. The destructor unmaps the file, so tensor
 * pointers live only as long as the object.
 */
#include "runtime/SafeTensors.h"

#include "runtime/Error.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace glintra::runtime {

namespace {

struct TypeEntry {
    std::string_view name;
    TensorType type;
    size_t size;
};

// Sizes are in bytes, and each is nonzero. parseHeader relies on this, treating a size of 0 as
// "dtype not found", and byteSize returns 0 for a type missing here.
constexpr TypeEntry typeTable[] = {
    { "F32", TensorType::f32, 4 },
    { "F16", TensorType::f16, 2 },
    { "BF16", TensorType::bf16, 2 },
    { "U32", TensorType::u32, 4 },
    { "I32", TensorType::i32, 4 },
    { "U8", TensorType::u8, 1 },
    { "I8", TensorType::i8, 1 },
    { "U16", TensorType::u16, 2 },
    { "I16", TensorType::i16, 2 },
    { "I64", TensorType::i64, 8 },
    { "U64", TensorType::u64, 8 },
    { "F64", TensorType::f64, 8 },
    { "BOOL", TensorType::boolean, 1 },
};

// 100 MiB, i.e. 104857600 bytes.
constexpr uint64_t kMaximumHeaderSize = 100u * 1024u * 1024u;

[[noreturn]] void fail(const std::string& fileName, const std::string& problem)
{
    throw Error(fileName + ": " + problem);
}

} // namespace

size_t byteSize(TensorType type)
{
    for (const auto& entry : typeTable)
        if (entry.type == type) return entry.size;
    return 0;
}

std::string_view typeName(TensorType type)
{
    for (const auto& entry : typeTable)
        if (entry.type == type) return entry.name;
    return "?";
}

// An empty shape gives 1, for a scalar. Any zero extent gives 0.
int64_t TensorInfo::elementCount() const
{
    int64_t count = 1;
    for (int64_t extent : shape)
        count *= extent;
    return count;
}

std::map<std::string, TensorInfo> SafeTensorsFile::parseHeader(
    std::string_view header, const std::byte* data, size_t dataSize, const std::string& fileName)
{
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(header);
    } catch (const nlohmann::json::exception& error) {
        fail(fileName, std::string("malformed safetensors header (") + error.what() + ")");
    }
    if (!root.is_object()) fail(fileName, "safetensors header is not a JSON object");

    std::map<std::string, TensorInfo> tensors;
    for (const auto& [name, entry] : root.items()) {
        // Skipped here; the constructor reads it separately.
        if (name == "__metadata__") continue;
        const std::string where = "tensor \"" + name + "\"";
        if (!entry.is_object()) fail(fileName, where + " has no description object");
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string()) fail(fileName, where + " has no dtype");
        if (shape == entry.end() || !shape->is_array()) fail(fileName, where + " has no shape");
        if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
            fail(fileName, where + " has no data_offsets pair");

        TensorInfo info;
        info.name = name;
        const std::string typeText = dtype->get<std::string>();
        // The loop does not stop at a match, but table names are distinct, so at most one entry
        // sets the type.
        size_t elementSize = 0;
        for (const auto& type : typeTable)
            if (type.name == typeText) {
                info.type = type.type;
                elementSize = type.size;
            }
        if (elementSize == 0) fail(fileName, where + " has unsupported dtype " + typeText);

        uint64_t count = 1;
        for (const auto& extent : *shape) {
            if (!extent.is_number_unsigned()) fail(fileName, where + " has a shape entry that is not a size");
            const uint64_t value = extent.get<uint64_t>();
            // The check divides before multiplying, so the running product cannot wrap. With count
            // 2^40 and value 2^30, max/value is about 2^34, which is below 2^40, so the shape is
            // rejected. A zero extent skips the division and makes count 0.
            if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                || (value != 0 && count > std::numeric_limits<uint64_t>::max() / value))
                fail(fileName, where + " has an impossibly large shape");
            count *= value;
            info.shape.push_back(static_cast<int64_t>(value));
        }
        // Makes sure the byte total count·elementSize cannot overflow before it is compared with
        // the offsets.
        if (count > std::numeric_limits<uint64_t>::max() / elementSize)
            fail(fileName, where + " has an impossibly large shape");
        for (const auto& offset : *offsets)
            if (!offset.is_number_unsigned()) fail(fileName, where + " has offsets that are not sizes");
        const uint64_t begin = (*offsets)[0].get<uint64_t>();
        const uint64_t end = (*offsets)[1].get<uint64_t>();
        if (begin > end) fail(fileName, where + " has data_offsets that run backwards");
        // Offsets are relative to the start of the data section. With begin ≤ end already checked,
        // end ≤ dataSize keeps the whole range inside the file.
        if (end > dataSize) fail(fileName, where + " runs past the end of the file (truncated or bad offsets)");
        if (end - begin != count * elementSize)
            fail(fileName,
                where + " has " + std::to_string(end - begin) + " bytes but its shape and dtype need "
                    + std::to_string(count * elementSize));
        // These pointers point into the mapping, not into a copy.
        info.data = data + begin;
        info.bytes = static_cast<size_t>(end - begin);
        tensors.emplace(name, std::move(info));
    }
    return tensors;
}

SafeTensorsFile::SafeTensorsFile(const std::filesystem::path& path)
    : path_(path)
{
    const std::string fileName = path.string();
    // The descriptor is closed right after mmap; the mapping stays valid without it.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(fileName, std::string("cannot open (") + std::strerror(errno) + ")");
    struct stat status { };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        fail(fileName, "not a regular file");
    }
    const auto fileSize = static_cast<uint64_t>(status.st_size);
    // Eight bytes are needed for the header-length word alone.
    if (fileSize < 8) {
        ::close(fd);
        fail(fileName, "too short for a safetensors file (truncated?)");
    }
    void* mapping = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) fail(fileName, std::string("cannot map (") + std::strerror(errno) + ")");
    mapping_ = mapping;
    mappedSize_ = fileSize;

    try {
        const auto* bytes = static_cast<const std::byte*>(mapping_);
        uint64_t headerSize = 0;
        // Built byte by byte from little-endian order, so the result does not depend on host byte
        // order. The bytes 10 02 00 … give 0x0210 = 528.
        for (int i = 7; i >= 0; --i)
            headerSize = (headerSize << 8) | static_cast<uint8_t>(bytes[i]);
        // fileSize ≥ 8 was checked above, so fileSize − 8 cannot wrap.
        if (headerSize > kMaximumHeaderSize || headerSize > fileSize - 8)
            fail(fileName, "header length runs past the end of the file (truncated or not safetensors)");
        const std::string_view header(reinterpret_cast<const char*>(bytes + 8), headerSize);
        const std::byte* data = bytes + 8 + headerSize;
        tensors_ = parseHeader(header, data, fileSize - 8 - headerSize, fileName);
        // The header is parsed a second time for metadata. parseHeader has already accepted this
        // text, so this parse does not throw.
        const auto root = nlohmann::json::parse(header);
        if (auto meta = root.find("__metadata__"); meta != root.end() && meta->is_object())
            for (const auto& [key, value] : meta->items())
                if (value.is_string()) metadata_[key] = value.get<std::string>();
        // The weights are read front to back once per token: tell the kernel.
        ::madvise(mapping_, mappedSize_, MADV_WILLNEED);
    } catch (...) {
        ::munmap(mapping_, mappedSize_);
        // A constructor that throws never runs the destructor, so the mapping is released here
        // before the exception propagates.
        throw;
    }
}

// After this, every TensorInfo::data pointer obtained from tensors() refers to unmapped memory.
SafeTensorsFile::~SafeTensorsFile()
{
    if (mapping_) ::munmap(mapping_, mappedSize_);
}

} // namespace glintra::runtime
