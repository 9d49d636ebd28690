/*
 * Loads a decoder-only text model from checkpoint tensors and config.json, and runs it over a run
 * of positions with a key/value cache. The constructor takes the layer count, head counts, head
 * width and intermediate size from the tensor shapes, and uses config.json only to check them or
 * to supply scalar settings. run is a template over a kernel set: FastKernels works over the
 * thread pool and ReferenceKernels uses the plain single-threaded kernels, so both paths share one
 * layer sequence. KVCache owns the half-precision key/value rows and two reusable activation
 * buffers; each run reserves room, writes the new rows at positions from the cache length onward,
 * and then advances that length.
 */
#include "runtime/LanguageModel.h"

#include "runtime/Error.h"
#include "runtime/JsonReading.h"
#include "runtime/Kernels.h"
#include "runtime/ThreadPool.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace glintra::runtime {

namespace {

// Defaults of the decoder's configuration class, for keys the file leaves out.
constexpr int64_t kDefaultHeads = 32;
constexpr int64_t kDefaultLayers = 32;
constexpr float kDefaultRmsEps = 1e-6f;
constexpr float kDefaultRopeTheta = 10000.0f;
constexpr int64_t kDefaultMaxPositions = 2048;
// Prompt positions per pass through the layers: each pass converts every weight matrix to
// bfloat16 once, so a typical image prompt goes through in one.
constexpr int64_t kPrefillChunk = 1024;

// Always throws, with a prefix naming both files. Being [[noreturn]] lets callers use it as the
// last statement of a branch.
[[noreturn]] void mismatch(const std::string& problem)
{
    throw Error("config.json and model.safetensors disagree: " + problem);
}

// Where the decoder's tensors live: "language_model." in the published files, with an extra
// "model." in some conversions.
struct Names {
    std::string body;
    std::string head;
};

// One probe decides the body prefix: if the embedding exists under "language_model.model.", that
// prefix is used. The head name is the same in both layouts.
Names namesFor(const Weights& weights)
{
    if (weights.contains("language_model.model.embed_tokens.weight"))
        return { "language_model.model.", "language_model.lm_head" };
    return { "language_model.", "language_model.lm_head" };
}

// The optimised path: vector kernels, threads over the pool.
struct FastKernels {
    ThreadPool& pool;
    void linear(const Linear& layer, const float* x, int64_t m, float* y) { layer.forward(x, m, y, pool); }
    void linears(
        std::initializer_list<const Linear*> layers, const float* x, int64_t m, std::initializer_list<float*> ys)
    {
        // The spans point into the initializer lists' arrays, which live until this call returns,
        // so forwardShared sees every matrix and output together.
        Linear::forwardShared({ layers.begin(), layers.size() }, x, m, { ys.begin(), ys.size() }, pool);
    }
    // The pool calls body with [first, last) sub-ranges of [0, count), so the bodies must only
    // touch rows in their own range.
    void parallelFor(int64_t count, const std::function<void(int64_t, int64_t)>& body)
    {
        pool.parallelFor(count, body);
    }
    static void rmsNorm(const float* x, const float* w, float eps, int64_t n, float* y)
    {
        kernels::rmsNorm(x, w, eps, n, y);
    }
    static void siluMultiply(const float* g, const float* u, int64_t n, float* out)
    {
        kernels::siluMultiply(g, u, n, out);
    }
    static void add(const float* a, const float* b, int64_t n, float* out) { kernels::add(a, b, n, out); }
    void attention(const float* q, int64_t count, const uint16_t* keys, const uint16_t* values, int64_t headStride,
        int64_t start, int64_t heads, int64_t kvHeads, int64_t hd, float scale, float* out)
    {
        kernels::causalAttentionHeads(q, count, keys, values, headStride, start, heads, kvHeads, hd, scale, out, pool);
    }
    static void toHalf(const float* in, int64_t n, uint16_t* out) { kernels::floatToHalf(in, n, out); }
};

// Has the same member set as FastKernels, so run compiles against either. Everything runs on the
// calling thread, and parallelFor hands the whole range to one call.
struct ReferenceKernels {
    void linear(const Linear& layer, const float* x, int64_t m, float* y) { layer.forwardReference(x, m, y); }
    void linears(
        std::initializer_list<const Linear*> layers, const float* x, int64_t m, std::initializer_list<float*> ys)
    {
        // Pairs layers and outputs by position, so ys must hold at least as many pointers as
        // layers.
        auto y = ys.begin();
        for (const Linear* layer : layers)
            layer->forwardReference(x, m, *y++);
    }
    void parallelFor(int64_t count, const std::function<void(int64_t, int64_t)>& body) { body(0, count); }
    static void rmsNorm(const float* x, const float* w, float eps, int64_t n, float* y)
    {
        reference::rmsNorm(x, w, eps, n, y);
    }
    static void siluMultiply(const float* g, const float* u, int64_t n, float* out)
    {
        reference::siluMultiply(g, u, n, out);
    }
    static void add(const float* a, const float* b, int64_t n, float* out) { reference::add(a, b, n, out); }
    static void attention(const float* q, int64_t count, const uint16_t* keys, const uint16_t* values,
        int64_t headStride, int64_t start, int64_t heads, int64_t kvHeads, int64_t hd, float scale, float* out)
    {
        // Query and output rows are heads·headDim floats apart. Each head reads its own
        // headDim-wide column slice.
        const int64_t width = heads * hd;
        for (int64_t h = 0; h < heads; ++h) {
            // Consecutive query heads share one key/value head. For example, with 32 heads and 8
            // kvHeads, head 13 maps to 13 / 4 = 3, so it reads block 3·headStride. Inside a block
            // the rows are hd apart, so hd is passed as kvStride.
            const int64_t kvOffset = h / (heads / kvHeads) * headStride;
            reference::causalAttention(q + h * hd, width, count, keys + kvOffset, values + kvOffset, hd, start, hd,
                scale, out + h * hd, width);
        }
    }
    static void toHalf(const float* in, int64_t n, uint16_t* out) { reference::floatToHalf(in, n, out); }
};

} // namespace

// No storage is allocated here; reserve and activations allocate on first use.
KVCache::KVCache(const TextConfig& config)
    : config_(config)
    , kvHeads_(config.kvHeads)
    , headDim_(config.headDim)
{
}

// Swapping with an empty vector frees the memory, which clearing alone would keep. Resetting both
// Activations makes the next activations call allocate again.
void KVCache::release()
{
    length_ = capacity_ = 0;
    LargeVector<uint16_t>().swap(rows_);
    prompt_ = Activations {};
    step_ = Activations {};
}

// The layout is layers·2·kvHeads blocks, one per key or value head, each capacity·headDim values.
// Growth at least doubles: with capacity 100, reserve(101) gives 200.
void KVCache::reserve(int64_t positions)
{
    if (positions <= capacity_) return;
    const int64_t capacity = std::max(positions, capacity_ * 2);
    // Since the block stride depends on capacity, the rows cannot stay in place, and all of them
    // are copied into a fresh buffer.
    LargeVector<uint16_t> grown(static_cast<size_t>(config_.layers * 2 * kvHeads_ * capacity * headDim_));
    // Each head's rows move to the start of its new, longer block.
    for (int64_t block = 0; block < config_.layers * 2 * kvHeads_ && length_ > 0; ++block)
        std::copy_n(rows_.data() + block * capacity_ * headDim_, length_ * headDim_,
            grown.data() + block * capacity * headDim_);
    rows_ = std::move(grown);
    capacity_ = capacity;
}

// A single position uses step_ and anything longer uses prompt_, so decode steps do not force the
// prompt buffer to shrink. A buffer is reused if it holds enough positions; otherwise it is
// rebuilt and its old contents are lost.
Activations& KVCache::activations(int64_t positions)
{
    Activations& a = positions == 1 ? step_ : prompt_;
    if (positions <= a.positions) return a;
    const int64_t d = config_.hidden, attention = config_.heads * headDim_, kv = kvHeads_ * headDim_;
    const int64_t f = config_.intermediate, half = headDim_ / 2;
    a = Activations {};
    // The sum matches the take calls below: 3d for x, normed and projected; 2·attention for
    // queries and mixed; 2·kv for keys and values; 2f for gate and up; 2·half for the angles; plus
    // one d row for last.
    a.storage.resize(static_cast<size_t>(positions * (3 * d + 2 * attention + 2 * kv + 2 * f + 2 * half) + d));
    float* next = a.storage.data();
    // Carves consecutive blocks out of storage. The pointers stay valid until this Activations is
    // rebuilt.
    const auto take = [&](int64_t values) {
        float* block = next;
        next += values;
        return block;
    };
    a.x = take(positions * d);
    a.normed = take(positions * d);
    a.queries = take(positions * attention);
    a.keys = take(positions * kv);
    a.values = take(positions * kv);
    a.mixed = take(positions * attention);
    a.projected = take(positions * d);
    a.gate = take(positions * f);
    a.up = take(positions * f);
    a.cosines = take(positions * half);
    a.sines = take(positions * half);
    a.last = take(d);
    a.positions = positions;
    return a;
}

LanguageModel::LanguageModel(const Weights& weights, const nlohmann::json& config)
{
    const ConfigReader top(config, "config.json");
    const ConfigReader text = top.section("text_config");
    const QuantizationConfig quantization(config);
    const Names names = namesFor(weights);

    embeddings_ = Embedding(weights, names.body + "embed_tokens", quantization);
    config_.hidden = embeddings_.dimension();
    // The default is the embedding width, so a missing hidden_size passes and only a different
    // value fails.
    if (text.integer("hidden_size", config_.hidden) != config_.hidden) mismatch("text hidden_size");

    // Layers: as many as the tensors hold, numbered from 0.
    while (weights.contains(names.body + "layers." + std::to_string(config_.layers) + ".input_layernorm.weight"))
        ++config_.layers;
    // Layer indices are counted upward until one is missing, so layers 0…27 give 28 layers, and a
    // gap stops the count.
    if (config_.layers == 0) throw Error("model.safetensors: no text decoder layers");
    // Checked only when the key is present, so the default is never compared.
    if (text.has("num_hidden_layers") && text.integer("num_hidden_layers", kDefaultLayers) != config_.layers)
        mismatch("num_hidden_layers says " + std::to_string(text.integer<int64_t>("num_hidden_layers", 0))
            + ", the file holds " + std::to_string(config_.layers));

    const int64_t configHeads = text.integer("num_attention_heads", kDefaultHeads, int64_t { 1 });
    // configHeads only feeds the default head_dim and the later check; the real head count comes
    // from the tensors.
    const int64_t headDim = text.integer("head_dim", config_.hidden / configHeads);
    if (headDim <= 0) throw Error("config.json: no usable head_dim");
    config_.headDim = headDim;

    const std::string first = names.body + "layers.0.";
    const MatrixView q = matrixView(weights, first + "self_attn.q_proj", quantization);
    const MatrixView k = matrixView(weights, first + "self_attn.k_proj", quantization);
    // Head counts come from layer 0's row counts. For example, q rows 4096 and k rows 1024 with
    // headDim 128 give 32 heads and 8 kvHeads.
    if (q.rows % headDim != 0 || k.rows % headDim != 0)
        mismatch("q/k projections are not whole heads of " + std::to_string(headDim));
    config_.heads = q.rows / headDim;
    config_.kvHeads = k.rows / headDim;
    // Grouped attention divides heads by kvHeads, so zero or a remainder would break the
    // head-to-block mapping.
    if (config_.kvHeads == 0 || config_.heads % config_.kvHeads != 0)
        mismatch("query heads are not a multiple of key/value heads");
    if (text.has("num_attention_heads") && configHeads != config_.heads) mismatch("num_attention_heads");
    if (text.has("num_key_value_heads") && text.integer<int64_t>("num_key_value_heads", 0) != config_.kvHeads)
        mismatch("num_key_value_heads");
    // Rotate-half pairs element i with i + headDim/2, so headDim must split evenly.
    if (headDim % 2 != 0) throw Error("config.json: head_dim must be even for rotary positions");

    config_.rmsEps = text.real("rms_norm_eps", kDefaultRmsEps);
    config_.ropeTheta = text.real("rope_theta", kDefaultRopeTheta);
    config_.maxPositions = text.integer("max_position_embeddings", kDefaultMaxPositions, int64_t { 1 });

    // Every layer is checked against the widths derived from layer 0. f is read from each layer's
    // gate and must equal layer 0's value.
    for (int64_t n = 0; n < config_.layers; ++n) {
        const std::string p = names.body + "layers." + std::to_string(n) + ".";
        Layer layer {
            Linear(weights, p + "self_attn.q_proj", quantization),
            Linear(weights, p + "self_attn.k_proj", quantization),
            Linear(weights, p + "self_attn.v_proj", quantization),
            Linear(weights, p + "self_attn.o_proj", quantization),
            Linear(weights, p + "mlp.gate_proj", quantization),
            Linear(weights, p + "mlp.up_proj", quantization),
            Linear(weights, p + "mlp.down_proj", quantization),
            weights.floats(p + "input_layernorm.weight", { config_.hidden }),
            weights.floats(p + "post_attention_layernorm.weight", { config_.hidden }),
        };
        const int64_t d = config_.hidden, attention = config_.heads * headDim, kv = config_.kvHeads * headDim;
        const int64_t f = layer.gate.outFeatures();
        const auto expect = [&](const Linear& linear, int64_t out, int64_t in, const char* what) {
            if (linear.outFeatures() != out || linear.inFeatures() != in)
                mismatch(std::string("shape of ") + what + " in layer " + std::to_string(n));
        };
        expect(layer.query, attention, d, "q_proj");
        expect(layer.key, kv, d, "k_proj");
        expect(layer.value, kv, d, "v_proj");
        expect(layer.output, d, attention, "o_proj");
        expect(layer.up, f, d, "up_proj");
        expect(layer.gate, f, d, "gate_proj");
        expect(layer.down, d, f, "down_proj");
        if (n == 0)
            config_.intermediate = f;
        else if (f != config_.intermediate)
            mismatch("intermediate size differs between layers");
        layers_.push_back(std::move(layer));
    }
    finalNorm_ = weights.floats(names.body + "norm.weight", { config_.hidden });

    // The flag counts if it is set at either level. An explicit lm_head tensor is used even when
    // the flag is set.
    const bool tied = top.boolean("tie_word_embeddings", false) || text.boolean("tie_word_embeddings", false);
    if (weights.contains(names.head + ".weight"))
        head_ = Linear(weights, names.head, quantization);
    else if (tied)
        head_ = Linear(weights, names.body + "embed_tokens", quantization);
    else
        throw Error("model.safetensors: missing tensor \"" + names.head + ".weight\"");
    if (head_.inFeatures() != config_.hidden) mismatch("lm_head width");
    // The logits buffer passed to forward must hold this many floats.
    config_.vocabulary = head_.outFeatures();
}

// Writes ids.size()·hidden floats, one row per id, in order.
void LanguageModel::embed(std::span<const int32_t> ids, float* out) const
{
    for (size_t i = 0; i < ids.size(); ++i)
        embeddings_.lookup(ids[i], out + static_cast<int64_t>(i) * config_.hidden);
}

template <typename Kernels>
void LanguageModel::run(const float* embeddings, int64_t count, KVCache& cache, float* logits, Kernels& k) const
{
    const TextConfig& c = config_;
    const int64_t d = c.hidden, hd = c.headDim, attention = c.heads * hd, kvWidth = c.kvHeads * hd;
    const int64_t start = cache.length();
    const float attentionScale = 1.0f / std::sqrt(static_cast<float>(hd));
    // Must come before any row is written at start+i, because reserving can move every existing
    // row.
    cache.reserve(start + count);

    Activations& a = cache.activations(count);
    float* x = a.x;
    float* normed = a.normed;
    float* queries = a.queries;
    float* keys = a.keys;
    float* values = a.values;
    float* mixed = a.mixed;
    float* projected = a.projected;
    float* gate = a.gate;
    float* up = a.up;
    // x is the residual stream; the copy leaves the caller's embeddings unchanged.
    std::copy_n(embeddings, count * d, x);
    // Rotary angles of these positions, once for all layers (pow, sin and cos are not cheap).
    const int64_t half = hd / 2;
    float* cosines = a.cosines;
    float* sines = a.sines;
    k.parallelFor(count, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i)
            ropeAngles(start + i, hd, c.ropeTheta, cosines + i * half, sines + i * half);
    });

    for (int64_t n = 0; n < c.layers; ++n) {
        const Layer& layer = layers_[static_cast<size_t>(n)];
        // Attention block. The work between the products goes row by row over the pool: on a
        // prompt it would otherwise keep every other thread waiting.
        k.parallelFor(count, [&](int64_t first, int64_t last) {
            for (int64_t i = first; i < last; ++i)
                k.rmsNorm(x + i * d, layer.inputNorm.data(), c.rmsEps, d, normed + i * d);
        });
        // q, k and v share the normed input, so they go through together in one call.
        k.linears({ &layer.query, &layer.key, &layer.value }, normed, count, { queries, keys, values });
        k.parallelFor(count, [&](int64_t first, int64_t last) {
            for (int64_t i = first; i < last; ++i) {
                const float* cosine = cosines + i * half;
                const float* sine = sines + i * half;
                // Rotation is applied in float. Keys are then stored as half in the cache, while
                // queries stay in float for attention.
                applyRope(queries + i * attention, c.heads, hd, cosine, sine);
                applyRope(keys + i * kvWidth, c.kvHeads, hd, cosine, sine);
                for (int64_t g = 0; g < c.kvHeads; ++g) {
                    k.toHalf(keys + i * kvWidth + g * hd, hd, cache.keys(n, g, start + i));
                    k.toHalf(values + i * kvWidth + g * hd, hd, cache.values(n, g, start + i));
                }
            }
        });
        // Reads the cache rows just written for these positions, so it has to run after the loop
        // above. The causal range lets position i see keys up to start+i.
        k.attention(queries, count, cache.keys(n, 0), cache.values(n, 0), cache.headStride(), start, c.heads, c.kvHeads,
            hd, attentionScale, mixed);
        k.linear(layer.output, mixed, count, projected);

        // MLP block.
        k.parallelFor(count, [&](int64_t first, int64_t last) {
            for (int64_t i = first; i < last; ++i) {
                // The residual add runs in place, and the post-attention norm then reads the
                // updated row.
                k.add(x + i * d, projected + i * d, d, x + i * d);
                k.rmsNorm(x + i * d, layer.postNorm.data(), c.rmsEps, d, normed + i * d);
            }
        });
        k.linears({ &layer.gate, &layer.up }, normed, count, { gate, up });
        const int64_t f = c.intermediate;
        k.parallelFor(count, [&](int64_t first, int64_t last) {
            // Rows are contiguous, so one call covers the whole range. The result overwrites gate,
            // which becomes down's input.
            k.siluMultiply(gate + first * f, up + first * f, (last - first) * f, gate + first * f);
        });
        k.linear(layer.down, gate, count, projected);
        k.parallelFor(count, [&](int64_t first, int64_t last) {
            // Second residual add; x then feeds the next layer.
            k.add(x + first * d, projected + first * d, (last - first) * d, x + first * d);
        });
    }
    // Done only after every layer, because the layers write at start+i with start read on entry.
    // The new length makes these rows visible to the next call.
    cache.advance(count);

    // Only the last position's logits are needed to go on.
    k.rmsNorm(x + (count - 1) * d, finalNorm_.data(), c.rmsEps, d, a.last);
    k.linear(head_, a.last, 1, logits);
}

void LanguageModel::forward(
    const float* embeddings, int64_t count, KVCache& cache, float* logits, ThreadPool& pool) const
{
    // With count 0, run would index the row at count − 1 = −1.
    if (count <= 0) throw Error("the model input holds no tokens");
    FastKernels kernels { pool };
    // Long prompts go through in chunks, so the activations stay a fixed size.
    for (int64_t done = 0; done < count; done += kPrefillChunk)
        run(embeddings + done * config_.hidden, std::min(kPrefillChunk, count - done), cache, logits, kernels);
}

// There is no chunking here, so the prompt buffer grows to the whole count.
void LanguageModel::forwardReference(const float* embeddings, int64_t count, KVCache& cache, float* logits) const
{
    if (count <= 0) throw Error("the model input holds no tokens");
    ReferenceKernels kernels;
    run(embeddings, count, cache, logits, kernels);
}

} // namespace glintra::runtime
