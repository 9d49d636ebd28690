#pragma once

#include "runtime/SafeTensors.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glintra::runtime {

// How one quantized layer is stored (MLX affine quantization).
struct QuantizationSpec {
    int bits = 4;
    int groupSize = 64;
};

// config.json's "quantization": defaults plus per-module overrides keyed by module path.
class QuantizationConfig {
public:
    QuantizationConfig() = default;
    explicit QuantizationConfig(const nlohmann::json& config); // the whole config.json
    bool present() const { return present_; }
    QuantizationSpec forModule(const std::string& modulePath) const;

private:
    bool present_ = false;
    QuantizationSpec defaults_;
    std::vector<std::pair<std::string, QuantizationSpec>> overrides_;
};

// All tensors of a model folder: model.safetensors, or the shards that
// model.safetensors.index.json names. The bytes stay in the files' mappings.
class Weights {
public:
    static std::shared_ptr<Weights> load(const std::filesystem::path& folder);
    // A single file (tests and tools).
    static std::shared_ptr<Weights> loadFile(const std::filesystem::path& file);

    const TensorInfo* find(const std::string& name) const;
    const TensorInfo& get(const std::string& name) const; // throws Error when missing
    bool contains(const std::string& name) const { return find(name) != nullptr; }
    std::vector<std::string> names() const;

    // A float tensor converted to float32 (a copy; for small tensors such as norms and biases).
    // Checks the shape when `expectedShape` is given.
    std::vector<float> floats(const std::string& name, const std::vector<int64_t>& expectedShape = {}) const;

    // Elements stored in all tensors (packed words count once each), as MLX counts parameters.
    int64_t storedElementCount() const;
    size_t storedBytes() const;

private:
    std::vector<std::unique_ptr<SafeTensorsFile>> files_;
    std::map<std::string, const TensorInfo*> tensors_;
};

// Reads a JSON file; throws Error naming the file when it is missing or malformed.
nlohmann::json readJsonFile(const std::filesystem::path& path);

// Converts `count` values of a float tensor type to float32.
void convertToFloat(TensorType type, const std::byte* source, size_t count, float* target);

} // namespace glintra::runtime
