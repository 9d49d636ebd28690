#pragma once

#include "runtime/LargeBuffer.h"
#include "runtime/Linear.h"
#include "runtime/Weights.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <span>
#include <vector>

namespace glintra::runtime {

class ThreadPool;

// The text decoder's dimensions: from the tensor shapes, config.json's text_config only for
// what no shape tells (and as a cross-check where it speaks).
struct TextConfig {
    int64_t hidden = 0;
    int64_t intermediate = 0;
    int64_t layers = 0;
    int64_t heads = 0;
    int64_t kvHeads = 0;
    int64_t headDim = 0;
    int64_t vocabulary = 0;
    int64_t maxPositions = 0;
    float rmsEps = 1e-6f;
    float ropeTheta = 10000.0f;
};

// The activations of one pass through the decoder for `positions` rows (d = hidden, f =
// intermediate, a = heads·headDim, kv = kvHeads·headDim), all in one block. They are kept with
// the cache: one set for prompts (grown to the longest so far), one for the decode steps, and
// never cleared, since every value is written before it is read.
struct Activations {
    int64_t positions = 0;
    float* x = nullptr; // [positions, d]: the residual stream
    float* normed = nullptr; // [positions, d]: a block's normalised input
    float* queries = nullptr; // [positions, a]
    float* keys = nullptr; // [positions, kv]: before they go to the cache in half
    float* values = nullptr; // [positions, kv]
    float* mixed = nullptr; // [positions, a]: attention's output
    float* projected = nullptr; // [positions, d]: o_proj's, then down_proj's output
    float* gate = nullptr; // [positions, f]; gate then holds silu(gate)·up
    float* up = nullptr; // [positions, f]
    float* cosines = nullptr; // [positions, headDim / 2]: rotary angles
    float* sines = nullptr; // [positions, headDim / 2]
    float* last = nullptr; // [d]: the last position after the final norm
    LargeVector<float> storage;
};

// Keys and values of every layer so far in IEEE half, which halves both the cache's memory and
// what a decode step reads of it. Each layer holds one block per key/value head of
// [capacity, headDim] rows, so attention streams a head's keys and values front to back; all
// layers' blocks are one allocation. Room reserved ahead is not written (nor resident) until
// positions reach it. A model keeps one for all its generations; a generation gives the memory
// back when it ends (release), since the next one begins with an image encode that needs more
// than the cache holds, and fresh blocks of huge pages cost little to make again.
class KVCache {
public:
    KVCache(const TextConfig& config);
    int64_t length() const { return length_; }
    // Forgets every position; the room and the activations stay for the next generation.
    void clear() { length_ = 0; }
    // Forgets every position and frees the room and the activations.
    void release();
    // Room for `positions` in all; the positions so far are kept.
    void reserve(int64_t positions);
    // Row `position` of key/value head `head`; the next head's block starts headStride() later.
    uint16_t* keys(int64_t layer, int64_t head, int64_t position = 0)
    {
        return rows_.data() + ((2 * layer * kvHeads_ + head) * capacity_ + position) * headDim_;
    }
    uint16_t* values(int64_t layer, int64_t head, int64_t position = 0)
    {
        return rows_.data() + (((2 * layer + 1) * kvHeads_ + head) * capacity_ + position) * headDim_;
    }
    int64_t headStride() const { return capacity_ * headDim_; }
    void advance(int64_t count) { length_ += count; }
    // The activations for a pass of `positions` rows (contents undefined).
    Activations& activations(int64_t positions);

private:
    TextConfig config_;
    int64_t kvHeads_;
    int64_t headDim_;
    int64_t capacity_ = 0;
    int64_t length_ = 0;
    LargeVector<uint16_t> rows_; // [layers, keys then values, kvHeads, capacity, headDim]
    Activations prompt_, step_;
};

// The Llama-architecture decoder of SmolVLM (SmolLM2): embeddings, layers of grouped-query
// attention with rotary positions and a SwiGLU MLP, final RMSNorm, output head.
class LanguageModel {
public:
    LanguageModel(const Weights& weights, const nlohmann::json& config); // config: the whole config.json

    const TextConfig& config() const { return config_; }

    // One row of `hidden` floats per id. Throws Error for an id outside the table.
    void embed(std::span<const int32_t> ids, float* out) const;

    // Runs `count` embedded positions through the decoder after those in the cache, adds
    // their keys and values to it, and writes the logits of the last position.
    void forward(const float* embeddings, int64_t count, KVCache& cache, float* logits, ThreadPool& pool) const;
    // The same with the plain kernels on one thread (for checking).
    void forwardReference(const float* embeddings, int64_t count, KVCache& cache, float* logits) const;

private:
    struct Layer {
        Linear query, key, value, output, gate, up, down;
        std::vector<float> inputNorm, postNorm;
    };
    template <typename Kernels>
    void run(const float* embeddings, int64_t count, KVCache& cache, float* logits, Kernels& k) const;

    TextConfig config_;
    Embedding embeddings_;
    std::vector<Layer> layers_;
    std::vector<float> finalNorm_;
    Linear head_;
};

} // namespace glintra::runtime
