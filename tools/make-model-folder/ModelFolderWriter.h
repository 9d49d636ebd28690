#pragma once

#include "runtime/SafeTensors.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace glintra::tools {

// Which checkpoint layout to imitate. lite and power have the real shapes of SmolVLM-500M-Instruct
// and SmolVLM-Instruct (2.2B) in their mlx-community 4-bit form; the tiny ones keep each layout's
// peculiarities (lite: grouped KV heads, grid tokens, everything quantized; power: plain
// multi-head attention, three added tokens, an unquantized vision fc2) at toy sizes for tests.
enum class ModelSize { tiny, tinyPower, lite, power };

struct ModelFolderOptions {
    ModelSize size = ModelSize::tiny;
    uint64_t seed = 1;
    int bits = 4;
    int groupSize = 64;
    runtime::TensorType floatType = runtime::TensorType::f16; // scales, biases and float tensors
    int shards = 1; // model-0000k-of-0000n.safetensors files when above 1
    bool writeIndex = true; // model.safetensors.index.json (the converter writes it even for one file)
};

// The facts of a written folder that tests need.
struct ModelFolderFacts {
    int64_t vocabularySize = 0;
    int64_t hiddenSize = 0;
    int64_t layers = 0;
    int64_t imageSeqLen = 0;
    int32_t imageTokenId = 0;
    int32_t endOfUtteranceId = 0;
    int32_t fakeTokenId = 0;
    std::optional<int32_t> globalImageId; // lite layouts only
    int64_t imageSize = 0; // tile side in pixels
};

// The file that marks a folder as a stand-in (cmake/InstallModelFolders.cmake looks for it).
inline constexpr const char* standInMarker = "STAND-IN.txt";

// Writes STAND-IN.txt, config.json, preprocessor_config.json, processor_config.json, tokenizer.json,
// tokenizer_config.json, special_tokens_map.json, added_tokens.json, chat_template.json and the
// weights with random values. Creates the folder; files are written whole or not at all. A group
// size that does not divide the columns of every quantized matrix throws std::invalid_argument
// before anything is written.
ModelFolderFacts writeModelFolder(const std::filesystem::path& folder, const ModelFolderOptions& options = {});

std::optional<ModelSize> modelSizeFromName(const std::string& name); // "tiny", "tiny-power", "lite", "power"

} // namespace glintra::tools
