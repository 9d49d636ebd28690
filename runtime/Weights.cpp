/*
 * Loads a model's tensors from one safetensors file or from the shards an index JSON names, and
 * reads the quantization settings of config.json. Each Weights owns its opened SafeTensorsFile
 * objects in files_ and keeps, per tensor name, a pointer to the TensorInfo held inside the owning
 * file. Those pointers stay valid as long as the Weights lives, because each file sits behind its
 * own unique_ptr and is never removed. Lookups go through find, get and floats, and floats uses
 * convertToFloat to widen f16 or bf16 data into a fresh float32 copy.
 */
#include "runtime/Weights.h"

#include "runtime/Error.h"
#include "runtime/Half.h"
#include "runtime/JsonReading.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace glintra::runtime {

namespace fs = std::filesystem;

// The whole file is read into a string before parsing. An unopenable path and a parse failure both
// become Error values that name the path.
nlohmann::json readJsonFile(const fs::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw Error("Missing file " + path.string());
    std::stringstream text;
    text << stream.rdbuf();
    try {
        return nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& error) {
        throw Error(path.string() + ": malformed JSON (" + error.what() + ")");
    }
}

namespace {

// A quantized value is packed into 32-bit words; the layers check which widths they support.
constexpr int kMaxBits = 32;

// Starts from `fallback` and passes its values as the defaults to ConfigReader::integer, with
// `bits` limited to 1 through kMaxBits and `group_size` to at least 1.
QuantizationSpec readSpec(const ConfigReader& section, QuantizationSpec fallback)
{
    fallback.bits = section.integer("bits", fallback.bits, 1, kMaxBits);
    fallback.groupSize = section.integer("group_size", fallback.groupSize, 1);
    return fallback;
}

} // namespace

QuantizationConfig::QuantizationConfig(const nlohmann::json& config)
{
    const ConfigReader top(config, "config.json");
    // "quantization" wins when both keys exist. If the chosen key is missing or not an object,
    // present_ stays false and the defaults stay at the struct's 4 bits and group size 64.
    const char* key = top.has("quantization") ? "quantization" : "quantization_config";
    if (!top.has(key) || !config[key].is_object()) return;
    present_ = true;
    const ConfigReader section = top.section(key);
    defaults_ = readSpec(section, defaults_);
    // Object-valued entries become per-module overrides and scalar entries are skipped. Each
    // override falls back to the section's defaults, so
    // {"bits":8,"group_size":32,"m.x":{"bits":4}} gives defaults 8/32 and an override for "m.x" of
    // 4/32.
    for (const auto& [name, value] : config[key].items())
        if (value.is_object()) overrides_.emplace_back(name, readSpec(section.section(name), defaults_));
}

// Searches the overrides in order and returns the first exact path match; there is no prefix
// matching.
QuantizationSpec QuantizationConfig::forModule(const std::string& modulePath) const
{
    for (const auto& [path, spec] : overrides_)
        if (path == modulePath) return spec;
    return defaults_;
}

std::shared_ptr<Weights> Weights::loadFile(const fs::path& file)
{
    auto weights = std::make_shared<Weights>();
    weights->files_.push_back(std::make_unique<SafeTensorsFile>(file));
    // Stores the address of each entry in the file's own tensor map, which the owning file keeps
    // alive.
    for (const auto& [name, info] : weights->files_.back()->tensors())
        weights->tensors_[name] = &info;
    return weights;
}

std::shared_ptr<Weights> Weights::load(const fs::path& folder)
{
    const fs::path index = folder / "model.safetensors.index.json";
    if (!fs::exists(index)) {
        const fs::path single = folder / "model.safetensors";
        if (!fs::exists(single)) throw Error("Missing model.safetensors in " + folder.string());
        return loadFile(single);
    }

    const nlohmann::json root = readJsonFile(index);
    const auto map = root.find("weight_map");
    if (!root.is_object() || map == root.end() || !map->is_object())
        throw Error(index.string() + ": no weight_map object");
    // shardOf records each tensor's file; the set ensures each distinct shard is opened once, in
    // sorted name order.
    std::map<std::string, std::string> shardOf;
    std::set<std::string> shards;
    for (const auto& [name, file] : map->items()) {
        if (!file.is_string()) throw Error(index.string() + ": weight_map entry of " + name + " is not a file name");
        const std::string shard = file.get<std::string>();
        // Only plain file names inside the folder: the index must not lead the loader elsewhere.
        if (shard.empty() || shard.find('/') != std::string::npos || shard == "." || shard == "..")
            throw Error(index.string() + ": shard name \"" + shard + "\" is not a file in the model folder");
        shardOf[name] = shard;
        shards.insert(shard);
    }
    auto weights = std::make_shared<Weights>();
    std::map<std::string, const SafeTensorsFile*> opened;
    for (const auto& shard : shards) {
        weights->files_.push_back(std::make_unique<SafeTensorsFile>(folder / shard));
        opened[shard] = weights->files_.back().get();
    }
    // Each name in the index must exist in its shard. Tensors a shard holds but the index does not
    // name are never exposed.
    for (const auto& [name, shard] : shardOf) {
        const auto& tensors = opened.at(shard)->tensors();
        auto found = tensors.find(name);
        if (found == tensors.end())
            throw Error((folder / shard).string() + ": tensor \"" + name + "\" named by the index is missing");
        weights->tensors_[name] = &found->second;
    }
    return weights;
}

const TensorInfo* Weights::find(const std::string& name) const
{
    auto found = tensors_.find(name);
    return found == tensors_.end() ? nullptr : found->second;
}

const TensorInfo& Weights::get(const std::string& name) const
{
    const TensorInfo* info = find(name);
    if (!info) throw Error("model.safetensors: missing tensor \"" + name + "\"");
    return *info;
}

std::vector<std::string> Weights::names() const
{
    std::vector<std::string> result;
    result.reserve(tensors_.size());
    for (const auto& entry : tensors_)
        result.push_back(entry.first);
    return result;
}

// `target` must have room for `count` floats. The 16-bit values are read with memcpy, so the
// source bytes need no alignment.
void convertToFloat(TensorType type, const std::byte* source, size_t count, float* target)
{
    switch (type) {
    case TensorType::f32:
        std::memcpy(target, source, count * sizeof(float));
        return;
    case TensorType::f16:
        for (size_t i = 0; i < count; ++i) {
            uint16_t value;
            std::memcpy(&value, source + 2 * i, 2);
            target[i] = halfToFloat(value);
        }
        return;
    case TensorType::bf16:
        for (size_t i = 0; i < count; ++i) {
            uint16_t value;
            std::memcpy(&value, source + 2 * i, 2);
            target[i] = bfloat16ToFloat(value);
        }
        return;
    default:
        throw Error(std::string("unsupported tensor type ") + std::string(typeName(type)) + " for float data");
    }
}

std::vector<float> Weights::floats(const std::string& name, const std::vector<int64_t>& expectedShape) const
{
    const TensorInfo& info = get(name);
    if (!expectedShape.empty() && info.shape != expectedShape)
        throw Error("model.safetensors: tensor \"" + name + "\" has an unexpected shape");
    // Types other than the three float types, such as packed quantized data, are rejected before
    // anything is allocated.
    if (info.type != TensorType::f32 && info.type != TensorType::f16 && info.type != TensorType::bf16)
        throw Error("model.safetensors: tensor \"" + name + "\" has unsupported dtype "
            + std::string(typeName(info.type)) + " (float expected)");
    std::vector<float> values(static_cast<size_t>(info.elementCount()));
    convertToFloat(info.type, info.data, values.size(), values.data());
    return values;
}

// Sums the element count of each tensor as stored, so a packed word counts once.
int64_t Weights::storedElementCount() const
{
    int64_t count = 0;
    for (const auto& entry : tensors_)
        count += entry.second->elementCount();
    return count;
}

size_t Weights::storedBytes() const
{
    size_t bytes = 0;
    for (const auto& entry : tensors_)
        bytes += entry.second->bytes;
    return bytes;
}

} // namespace glintra::runtime
