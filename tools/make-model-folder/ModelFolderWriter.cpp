/*
 * Writes a model folder in the safetensors checkpoint layout, filled with seeded random weights,
 * and returns the token ids and sizes a caller needs as ModelFolderFacts. writeModelFolder picks a
 * Layout for the size and rejects a group size the text matrices cannot use. It then writes the
 * marker, the tokenizer files, the configs and finally the weights. TensorPlan registers each
 * tensor with SafeTensorsWriter along with a generator that fills it from a SplitMix stream seeded
 * by the tensor's name and the options seed, so a tensor's bytes depend only on those two. Every
 * text file goes through writeText, which writes a .partial file and then renames it.
 */
#include "tools/make-model-folder/ModelFolderWriter.h"

#include "runtime/Array.h"
#include "runtime/Half.h"
#include "tools/make-model-folder/SafeTensorsWriter.h"
#include "tools/make-model-folder/TokenizerFileWriter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace glintra::tools {

namespace fs = std::filesystem;
using runtime::TensorType;

namespace {

// Every dimension of one model size. layoutFor fills it positionally, so the brace lists there
// must follow this field order exactly.
struct Layout {
    bool liteTokens; // grid and global-image tokens exist (500M tokenizer)
    int64_t baseVocabulary; // byte-level BPE entries before the added tokens
    // text
    int64_t hidden, intermediate, layers, heads, kvHeads, headDim, maxPositions;
    double ropeTheta;
    // vision
    int64_t visionHidden, visionIntermediate, visionLayers, visionHeads, imageSize, patchSize, scaleFactor;
    // Whether the vision MLP's fc2 may be quantized at all. Even then it is quantized only when
    // the group size divides visionIntermediate.
    bool quantizeVisionFc2;
    // Written as size.longest_edge in config.json and preprocessor_config.json, while
    // max_image_size.longest_edge gets imageSize.
    int64_t longestEdge;
};

// Any value other than the three named cases falls through to the tiny layout via default.
// Example: lite gives 960 hidden over 15 heads of 64 with 5 key-value heads, and a 512-pixel
// vision input cut into 16-pixel patches.
Layout layoutFor(ModelSize size)
{
    switch (size) {
    case ModelSize::lite:
        return { true, 49152, 960, 2560, 32, 15, 5, 64, 8192, 100000.0, 768, 3072, 12, 12, 512, 16, 4, true, 2048 };
    case ModelSize::power:
        return { false, 49152, 2048, 8192, 24, 32, 32, 64, 16384, 273768.0, 1152, 4304, 27, 16, 384, 14, 3, false,
            1536 };
    case ModelSize::tinyPower:
        return { false, 600, 64, 128, 2, 4, 4, 16, 2048, 273768.0, 64, 136, 2, 4, 36, 4, 3, false, 144 };
    case ModelSize::tiny:
    default:
        return { true, 600, 64, 128, 2, 4, 2, 16, 2048, 100000.0, 64, 128, 2, 4, 32, 8, 2, true, 128 };
    }
}

// A fast, seedable stream of random words.
struct SplitMix {
    uint64_t state;
    // Each call advances state by a fixed step and mixes it with xor-shift-multiply rounds, so
    // equal seeds give equal streams.
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Keeps the top 24 bits, which a float holds exactly, so the result is k/2^24 for k from 0 to
    // 2^24 − 1 and never reaches 1.
    float uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1ull << 24); } // [0, 1)
};

// Folds each byte of the name in by xor then multiply, starting from a constant mixed with the
// seed. This gives each tensor its own stream, so renaming a tensor or changing the seed changes
// its contents.
uint64_t hashName(const std::string& name, uint64_t seed)
{
    uint64_t h = 1469598103934665603ull ^ seed;
    for (char c : name)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// f32 copies 4 bytes and f16 stores half bits; every other type is stored as bfloat16 bits in 2
// bytes. out must have room for that many bytes.
void storeFloat(std::byte* out, TensorType type, float value)
{
    if (type == TensorType::f32) {
        std::memcpy(out, &value, 4);
        return;
    }
    const uint16_t bits = type == TensorType::f16 ? runtime::floatToHalf(value) : runtime::floatToBfloat16(value);
    std::memcpy(out, &bits, 2);
}

// Holds the writer and options by reference, so both must outlive the plan.
class TensorPlan {
public:
    TensorPlan(SafeTensorsWriter& writer, const ModelFolderOptions& options)
        : writer_(writer)
        , options_(options)
    {
    }

    // Random weights uniform in ±amplitude; quantized as the checkpoints store them.
    void linear(const std::string& prefix, int64_t rows, int64_t cols, bool quantized, bool bias, float amplitude = 0)
    {
        // The default gives uniform values with variance 1/cols, since a uniform in ±a has
        // variance a²/3. For cols = 960, a ≈ 0.056.
        if (amplitude == 0) amplitude = std::sqrt(3.0f / static_cast<float>(cols));
        // Seed and type are copied into locals so the [=] generators carry their own copies
        // instead of reading options_ whenever they run.
        const uint64_t seed = options_.seed;
        const TensorType floatType = options_.floatType;
        if (quantized) {
            const int bits = options_.bits;
            // Integer division: a remainder of columns would get no group, which checkGroupSize
            // and the divisible test in writeModelFolder keep from happening.
            const int64_t groups = cols / options_.groupSize;
            // Each u32 packs 32/bits values, so a row of cols values takes cols·bits/32 words: 120
            // for 960 columns at 4 bits. The packed bits are plain random bytes.
            writer_.add(
                prefix + ".weight", TensorType::u32, { rows, cols * bits / 32 }, [=](std::byte* out, size_t bytes) {
                    SplitMix random { hashName(prefix + ".weight", seed) };
                    // Whole 8-byte words first, one random word each.
                    for (size_t i = 0; i + 8 <= bytes; i += 8) {
                        const uint64_t value = random.next();
                        std::memcpy(out + i, &value, 8);
                    }
                    // Each leftover byte past the last multiple of 8 takes the low byte of a fresh
                    // word; for 12 bytes, that covers bytes 8 to 11.
                    for (size_t i = bytes & ~size_t { 7 }; i < bytes; ++i)
                        out[i] = static_cast<std::byte>(random.next());
                });
            // Largest quantized value, 2^bits − 1: 15 for 4 bits.
            const float levels = static_cast<float>((1 << bits) - 1);
            const size_t elementSize = runtime::byteSize(floatType);
            // scale · q + bias spans [-a, a]; the amplitude varies a little from group to group.
            writer_.add(prefix + ".scales", floatType, { rows, groups }, [=](std::byte* out, size_t bytes) {
                SplitMix random { hashName(prefix + ".scales", seed) };
                // Example with bits 4 and amplitude 0.1: a scale lies between about 0.0107 and
                // 0.016. With a bias near −0.1, q = 0 gives about −0.1 and q = 15 about +0.1.
                for (size_t i = 0; i < bytes / elementSize; ++i)
                    storeFloat(
                        out + i * elementSize, floatType, 2.0f * amplitude * (0.8f + 0.4f * random.uniform()) / levels);
            });
            writer_.add(prefix + ".biases", floatType, { rows, groups }, [=](std::byte* out, size_t bytes) {
                SplitMix random { hashName(prefix + ".scales", seed) };
                // One bias per group, between −1.2a and −0.8a.
                for (size_t i = 0; i < bytes / elementSize; ++i)
                    storeFloat(out + i * elementSize, floatType, -amplitude * (0.8f + 0.4f * random.uniform()));
            });
        } else {
            // Unquantized weights are plain floats in ±amplitude.
            randomFloats(prefix + ".weight", { rows, cols }, amplitude);
        }
        // Biases are always float and small, within ±0.02, whatever form the weight takes.
        if (bias) randomFloats(prefix + ".bias", { rows }, 0.02f);
    }

    // Each element is offset plus a uniform value in ±amplitude, from a stream seeded by the name.
    // The shape is moved into the writer.
    void randomFloats(const std::string& name, std::vector<int64_t> shape, float amplitude, float offset = 0)
    {
        const uint64_t seed = options_.seed;
        const TensorType floatType = options_.floatType;
        writer_.add(name, floatType, std::move(shape), [=](std::byte* out, size_t bytes) {
            SplitMix random { hashName(name, seed) };
            const size_t elementSize = runtime::byteSize(floatType);
            for (size_t i = 0; i < bytes / elementSize; ++i)
                storeFloat(out + i * elementSize, floatType, offset + amplitude * (2.0f * random.uniform() - 1.0f));
        });
    }

    // Norm weights fall in 1 ± 0.05 and norm biases in ±0.02.
    void norm(const std::string& prefix, int64_t size, bool withBias)
    {
        randomFloats(prefix + ".weight", { size }, 0.05f, 1.0f);
        if (withBias) randomFloats(prefix + ".bias", { size }, 0.02f);
    }

private:
    SafeTensorsWriter& writer_;
    // Only seed, floatType, bits and groupSize are read, and only while a tensor is being added.
    const ModelFolderOptions& options_;
};

void writeText(const fs::path& path, const std::string& text)
{
    // A run that fails midway leaves its bytes under this .partial name, not under path.
    const fs::path temporary = path.string() + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // flush also reports any earlier write failure, because the stream's failed state
        // persists. The error names the partial file.
        if (!out.flush()) throw runtime::Error("cannot write " + temporary.string());
    }
    // The inner block has already closed the stream, so the file is complete before it takes the
    // final name.
    fs::rename(temporary, path);
}

// Four-space indentation plus a trailing newline.
void writeJson(const fs::path& path, const nlohmann::ordered_json& json) { writeText(path, json.dump(4) + "\n"); }

// Jinja chat template. Each message prints its role capitalized, then ':' when its first content
// item is an image and ': ' otherwise, then its text items and <image> for image items, then
// <end_of_utterance> and a newline. add_generation_prompt appends 'Assistant:'.
constexpr const char* chatTemplate
    = "<|im_start|>{% for message in messages %}{{message['role'] | capitalize}}{% if message['content'][0]['type'] == "
      "'image' %}{{':'}}{% else %}{{': '}}{% endif %}{% for line in message['content'] %}{% if line['type'] == 'text' "
      "%}{{line['text']}}{% elif line['type'] == 'image' %}{{ '<image>' }}{% endif %}{% endfor "
      "%}<end_of_utterance>\n{% endfor %}{% if add_generation_prompt %}{{ 'Assistant:' }}{% endif %}";

// The text matrices are always quantized (the vision ones only where the group size divides
// them), and the runtime refuses a matrix whose columns the groups do not fill exactly.
void checkGroupSize(const Layout& layout, int groupSize)
{
    // Columns of the quantized text matrices: q, k, v, gate and up take hidden; o_proj takes
    // heads·headDim; down_proj takes intermediate.
    const int64_t columns[] = { layout.hidden, layout.heads * layout.headDim, layout.intermediate };
    const auto divides = [&](int64_t size) {
        return std::all_of(std::begin(columns), std::end(columns), [&](int64_t cols) { return cols % size == 0; });
    };
    // Example: lite has 960, 960 and 2560 columns, so 32 and 64 pass while 128 fails because
    // 960/128 = 7.5.
    if (groupSize > 0 && divides(groupSize)) return;
    std::string fitting;
    // Lists which of 32, 64 and 128 would work: "32, 64" for lite and tiny. The list can be empty.
    for (int size : { 32, 64, 128 })
        if (divides(size)) fitting += (fitting.empty() ? "" : ", ") + std::to_string(size);
    // A column is always found, since a group size ≤ 0 matches every column and otherwise divides
    // failed on one. With group size 0 the message names hidden.
    const auto odd = std::find_if(
        std::begin(columns), std::end(columns), [&](int64_t cols) { return groupSize <= 0 || cols % groupSize != 0; });
    throw std::invalid_argument("a group size of " + std::to_string(groupSize) + " does not divide the "
        + std::to_string(*odd) + " columns of this layout's text matrices; group sizes that do: " + fitting);
}

} // namespace

// Exact, case-sensitive names only; anything else gives nullopt.
std::optional<ModelSize> modelSizeFromName(const std::string& name)
{
    if (name == "tiny") return ModelSize::tiny;
    if (name == "tiny-power") return ModelSize::tinyPower;
    if (name == "lite") return ModelSize::lite;
    if (name == "power") return ModelSize::power;
    return std::nullopt;
}

ModelFolderFacts writeModelFolder(const fs::path& folder, const ModelFolderOptions& options)
{
    const Layout layout = layoutFor(options.size);
    // Runs before anything touches the disk, so a bad group size leaves no folder behind.
    checkGroupSize(layout, options.groupSize);
    fs::create_directories(folder);
    // Marks the folder as a stand-in first, so even a half-written one is never installed.
    writeText(folder / standInMarker,
        "This model folder holds random weights written by make-model-folder: it has the published\n"
        "format, but its descriptions are meaningless. `cmake --install` leaves it out. Delete the\n"
        "folder and put the real checkpoint in its place.\n");

    // Added tokens, laid out as in the published tokenizers.
    const int32_t base = static_cast<int32_t>(layout.baseVocabulary);
    // Ids run contiguously from base, so base + added.size() is the full vocabulary.
    std::vector<AddedToken> added;
    ModelFolderFacts facts;
    if (layout.liteTokens) {
        added.push_back({ base, "<global-img>", false });
        // 36 grid tokens in row-major order, none of them special. Row r, column c gets base + 1 +
        // 6(r − 1) + (c − 1), so row 2 column 3 is base + 9 and row 6 column 6 is base + 36.
        for (int r = 1; r <= 6; ++r)
            for (int c = 1; c <= 6; ++c)
                added.push_back({ base + 1 + 6 * (r - 1) + (c - 1),
                    "<row_" + std::to_string(r) + "_col_" + std::to_string(c) + ">", false });
        added.push_back({ base + 37, "<fake_token_around_image>", true });
        added.push_back({ base + 38, "<image>", true });
        // Reserved tokens fill base + 39 to base + 126, so end_of_utterance lands on base + 127.
        // Lite adds 128 tokens: 49152 + 128 = 49280.
        for (int k = 0; k < 88; ++k)
            added.push_back({ base + 39 + k, "<|reserved_special_token_" + std::to_string(k) + "|>", true });
        added.push_back({ base + 127, "<end_of_utterance>", true });
        facts.globalImageId = base;
        facts.fakeTokenId = base + 37;
        facts.imageTokenId = base + 38;
        facts.endOfUtteranceId = base + 127;
    } else {
        // Without grid tokens only three are added: 49155 entries for power, 603 for tiny-power.
        added.push_back({ base, "<fake_token_around_image>", true });
        added.push_back({ base + 1, "<image>", true });
        added.push_back({ base + 2, "<end_of_utterance>", true });
        facts.fakeTokenId = base;
        facts.imageTokenId = base + 1;
        facts.endOfUtteranceId = base + 2;
    }
    const int64_t vocabulary = base + static_cast<int64_t>(added.size());
    const int64_t patchesPerSide = layout.imageSize / layout.patchSize;
    // Patches per side use integer division. Power has 384/14 = 27, giving 27·27/(3·3) = 81 image
    // tokens; lite has 32·32/16 = 64.
    const int64_t imageSeqLen = patchesPerSide * patchesPerSide / (layout.scaleFactor * layout.scaleFactor);
    facts.vocabularySize = vocabulary;
    facts.hiddenSize = layout.hidden;
    facts.layers = layout.layers;
    facts.imageSeqLen = imageSeqLen;
    facts.imageSize = layout.imageSize;

    writeJson(folder / "tokenizer.json", makeTokenizerJson(layout.baseVocabulary, added));

    nlohmann::ordered_json addedTokens = nlohmann::ordered_json::object();
    nlohmann::ordered_json decoderEntries = nlohmann::ordered_json::object();
    // Built-in specials keyed by index come first, then each added token keyed by its id.
    // ordered_json keeps that insertion order in the file.
    for (size_t i = 0; i < builtInSpecials().size(); ++i)
        decoderEntries[std::to_string(i)] = { { "content", builtInSpecials()[i] }, { "lstrip", false },
            { "normalized", false }, { "rstrip", false }, { "single_word", false }, { "special", true } };
    for (const auto& token : added) {
        addedTokens[token.content] = token.id;
        decoderEntries[std::to_string(token.id)] = { { "content", token.content }, { "lstrip", false },
            { "normalized", false }, { "rstrip", false }, { "single_word", false }, { "special", token.special } };
    }
    writeJson(folder / "added_tokens.json", addedTokens);
    const nlohmann::ordered_json additional = { "<fake_token_around_image>", "<image>", "<end_of_utterance>" };
    // vocab_size here is the base BPE size, while config.json gets the full vocabulary including
    // added tokens.
    writeJson(folder / "tokenizer_config.json",
        { { "add_prefix_space", false }, { "added_tokens_decoder", decoderEntries },
            { "additional_special_tokens", additional }, { "bos_token", "<|im_start|>" },
            { "clean_up_tokenization_spaces", false }, { "eos_token", "<end_of_utterance>" }, { "legacy", false },
            { "model_max_length", layout.maxPositions }, { "pad_token", "<|im_end|>" },
            { "processor_class", "Idefics3Processor" }, { "tokenizer_class", "GPT2Tokenizer" },
            { "truncation_side", "left" }, { "unk_token", "<|endoftext|>" }, { "vocab_size", layout.baseVocabulary } });
    // These entries have no 'special' field, unlike the added_tokens_decoder entries.
    auto special = [](const char* content) {
        return nlohmann::ordered_json { { "content", content }, { "lstrip", false }, { "normalized", false },
            { "rstrip", false }, { "single_word", false } };
    };
    writeJson(folder / "special_tokens_map.json",
        { { "additional_special_tokens", additional }, { "bos_token", special("<|im_start|>") },
            { "eos_token", special("<end_of_utterance>") }, { "pad_token", special("<|im_end|>") },
            { "unk_token", special("<|endoftext|>") } });
    writeJson(folder / "chat_template.json", { { "chat_template", chatTemplate } });

    // config.json: sub-configs list only what differs from the class defaults, as the
    // published files do (so the 500M file has no num_hidden_layers, the 2.2B one no head counts).
    nlohmann::ordered_json text;
    text["_flash_attn_2_enabled"] = true;
    text["architectures"] = { "VLlama3ForCausalLM" };
    text["eos_token_id"] = 2; // stale: the real stop token comes from the tokenizer files
    text["head_dim"] = layout.headDim;
    text["hidden_size"] = layout.hidden;
    text["intermediate_size"] = layout.intermediate;
    text["max_position_embeddings"] = layout.maxPositions;
    text["model_type"] = "llama";
    text["neftune_noise_alpha"] = 0.0;
    // Written only when they differ from 32, 32 and the head count. Lite writes 15 heads and 5
    // key-value heads but no layers; power writes only its 24 layers.
    if (layout.heads != 32) text["num_attention_heads"] = layout.heads;
    if (layout.layers != 32) text["num_hidden_layers"] = layout.layers;
    if (layout.kvHeads != layout.heads) text["num_key_value_heads"] = layout.kvHeads;
    text["pad_token_id"] = 2;
    text["perceiver_config"] = { { "_name_or_path", "" }, { "model_type", "vllama3" }, { "num_key_value_heads", 1 },
        { "resampler_depth", 3 }, { "resampler_head_dim", 96 }, { "resampler_n_heads", 16 },
        { "resampler_n_latents", 64 } };
    text["rms_norm_eps"] = 1e-5;
    text["rope_scaling"] = nullptr;
    text["rope_theta"] = layout.ropeTheta;
    text["torch_dtype"] = "bfloat16";
    text["use_resampler"] = false;
    text["vocab_size"] = vocabulary;

    nlohmann::ordered_json vision;
    // Vision fields are compared with 1152 hidden, 3072 intermediate, 16 heads and 12 layers. Lite
    // writes hidden 768 and 12 heads; power writes intermediate 4304 and 27 layers.
    if (layout.visionHidden != 1152) vision["hidden_size"] = layout.visionHidden;
    vision["image_size"] = layout.imageSize;
    if (layout.visionIntermediate != 3072) vision["intermediate_size"] = layout.visionIntermediate;
    vision["max_image_size"] = { { "longest_edge", layout.imageSize } };
    vision["model_type"] = "idefics3";
    if (layout.visionHeads != 16) vision["num_attention_heads"] = layout.visionHeads;
    if (layout.visionLayers != 12) vision["num_hidden_layers"] = layout.visionLayers;
    vision["patch_size"] = layout.patchSize;
    vision["size"] = { { "longest_edge", layout.longestEdge } };
    vision["tie_word_embeddings"] = false;
    vision["use_base_siglip"] = false;

    nlohmann::ordered_json config;
    config["architectures"] = { "Idefics3ForConditionalGeneration" };
    // config.json gets image_seq_len only for layouts without grid tokens, though
    // processor_config.json always carries it.
    if (!layout.liteTokens) config["image_seq_len"] = imageSeqLen;
    config["image_token_id"] = facts.imageTokenId;
    config["model_type"] = "idefics3";
    config["pad_token_id"] = 128002;
    // Records the options' group size and bits even where vision matrices stay float.
    config["quantization"] = { { "group_size", options.groupSize }, { "bits", options.bits } };
    config["scale_factor"] = layout.scaleFactor;
    config["text_config"] = text;
    config["tie_word_embeddings"] = false;
    config["torch_dtype"] = "bfloat16";
    config["transformers_version"] = "4.46.0";
    config["use_cache"] = true;
    config["vision_config"] = vision;
    config["vocab_size"] = vocabulary;
    writeJson(folder / "config.json", config);

    writeJson(folder / "preprocessor_config.json",
        { { "do_convert_rgb", true }, { "do_image_splitting", true }, { "do_normalize", true }, { "do_pad", true },
            { "do_rescale", true }, { "do_resize", true }, { "image_mean", { 0.5, 0.5, 0.5 } },
            { "image_processor_type", "Idefics3ImageProcessor" }, { "image_std", { 0.5, 0.5, 0.5 } },
            { "max_image_size", { { "longest_edge", layout.imageSize } } }, { "processor_class", "Idefics3Processor" },
            { "resample", 1 }, { "rescale_factor", 0.00392156862745098 },
            { "size", { { "longest_edge", layout.longestEdge } } } });
    writeJson(folder / "processor_config.json",
        { { "image_seq_len", imageSeqLen }, { "processor_class", "Idefics3Processor" } });

    // Weights. Everything divisible by the group size is quantized; the rest stays float.
    SafeTensorsWriter writer;
    TensorPlan plan(writer, options);
    // Division here is safe because checkGroupSize has already rejected a group size ≤ 0.
    const auto divisible = [&](int64_t cols) { return cols % options.groupSize == 0; };
    const std::string lm = "language_model.";
    // Embeddings are quantized like the text matrices but drawn in ±1. lm_head gets its own
    // weights, matching tie_word_embeddings false.
    plan.linear(lm + "embed_tokens", vocabulary, layout.hidden, true, false, 1.0f);
    for (int64_t n = 0; n < layout.layers; ++n) {
        const std::string p = lm + "layers." + std::to_string(n) + ".";
        plan.linear(p + "self_attn.q_proj", layout.heads * layout.headDim, layout.hidden, true, false);
        plan.linear(p + "self_attn.k_proj", layout.kvHeads * layout.headDim, layout.hidden, true, false);
        plan.linear(p + "self_attn.v_proj", layout.kvHeads * layout.headDim, layout.hidden, true, false);
        plan.linear(p + "self_attn.o_proj", layout.hidden, layout.heads * layout.headDim, true, false);
        plan.linear(p + "mlp.gate_proj", layout.intermediate, layout.hidden, true, false);
        plan.linear(p + "mlp.up_proj", layout.intermediate, layout.hidden, true, false);
        plan.linear(p + "mlp.down_proj", layout.hidden, layout.intermediate, true, false);
        plan.norm(p + "input_layernorm", layout.hidden, false);
        plan.norm(p + "post_attention_layernorm", layout.hidden, false);
    }
    plan.norm(lm + "norm", layout.hidden, false);
    plan.linear(lm + "lm_head", vocabulary, layout.hidden, true, false);

    const std::string vm = "vision_model.";
    const int64_t dv = layout.visionHidden;
    // Patch kernel laid out as [out, height, width, 3], channels last. Its amplitude counts 3·p²
    // inputs: 0.0625 for 16-pixel patches.
    plan.randomFloats(vm + "embeddings.patch_embedding.weight", { dv, layout.patchSize, layout.patchSize, 3 },
        std::sqrt(3.0f / static_cast<float>(layout.patchSize * layout.patchSize * 3)));
    plan.randomFloats(vm + "embeddings.patch_embedding.bias", { dv }, 0.02f);
    // One row per patch position: 1024 for lite.
    plan.linear(vm + "embeddings.position_embedding", patchesPerSide * patchesPerSide, dv, divisible(dv), false, 0.1f);
    for (int64_t n = 0; n < layout.visionLayers; ++n) {
        const std::string p = vm + "encoder.layers." + std::to_string(n) + ".";
        for (const char* name : { "q_proj", "k_proj", "v_proj", "out_proj" })
            plan.linear(p + "self_attn." + name, dv, dv, divisible(dv), true);
        plan.norm(p + "layer_norm1", dv, true);
        plan.norm(p + "layer_norm2", dv, true);
        plan.linear(p + "mlp.fc1", layout.visionIntermediate, dv, divisible(dv), true);
        // Power's layout never quantizes fc2. Lite quantizes its 3072 columns when the group size
        // divides them.
        plan.linear(p + "mlp.fc2", dv, layout.visionIntermediate,
            layout.quantizeVisionFc2 && divisible(layout.visionIntermediate), true);
    }
    plan.norm(vm + "post_layernorm", dv, true);
    // The connector takes scaleFactor² vision vectors joined together: 768·16 = 12288 for lite,
    // 1152·9 = 10368 for power.
    const int64_t connectorIn = dv * layout.scaleFactor * layout.scaleFactor;
    plan.linear("connector.modality_projection.proj", layout.hidden, connectorIn, divisible(connectorIn), false);

    // Shards: consecutive runs of the sorted names.
    const int shards = std::max(1, options.shards);
    const auto names = writer.names();
    nlohmann::ordered_json weightMap = nlohmann::ordered_json::object();
    if (shards == 1) {
        writer.write(folder / "model.safetensors");
        for (const auto& name : names)
            weightMap[name] = "model.safetensors";
    } else {
        for (int s = 0; s < shards; ++s) {
            const auto number = [](int value) {
                std::string digits = std::to_string(value);
                // Pads to five digits, so 3 becomes 00003 and the first of three files is
                // model-00001-of-00003.safetensors.
                return std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits;
            };
            const std::string file = "model-" + number(s + 1) + "-of-" + number(shards) + ".safetensors";
            // Floor split of the names: 10 names over 3 shards give [0,3), [3,6) and [6,10). With
            // more shards than names, some ranges are empty.
            const size_t begin = names.size() * static_cast<size_t>(s) / static_cast<size_t>(shards);
            const size_t end = names.size() * static_cast<size_t>(s + 1) / static_cast<size_t>(shards);
            writer.writeSubset(folder / file,
                std::vector<std::string>(
                    names.begin() + static_cast<long>(begin), names.begin() + static_cast<long>(end)));
            for (size_t i = begin; i < end; ++i)
                weightMap[names[i]] = file;
        }
    }
    // A single file gets an index only when writeIndex asks for one; several shards always get
    // one, mapping each tensor name to its file.
    if (options.writeIndex || shards > 1)
        writeJson(folder / "model.safetensors.index.json",
            { { "metadata", { { "total_size", writer.totalBytes() } } }, { "weight_map", weightMap } });
    return facts;
}

} // namespace glintra::tools
