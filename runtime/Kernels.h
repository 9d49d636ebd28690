#pragma once

#include "runtime/SafeTensors.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace glintra::runtime {

class ThreadPool;

// A weight matrix [rows, cols] as the checkpoint stores it, used as y = x · Wᵀ.
// Quantized (MLX affine): `words` holds rows × cols·bits/32 packed uint32 (first element in
// the low bits), `scales` and `biases` rows × cols/groupSize values of `scaleType`;
// w = scale · q + bias per group. Float: `data` holds rows × cols values of `type`.
struct MatrixView {
    int64_t rows = 0;
    int64_t cols = 0;
    bool quantized = false;
    // quantized
    const uint32_t* words = nullptr;
    const std::byte* scales = nullptr;
    const std::byte* biases = nullptr;
    TensorType scaleType = TensorType::f16;
    int bits = 4;
    int groupSize = 64;
    // float
    const std::byte* data = nullptr;
    TensorType type = TensorType::f32;
};

// The optimised kernels (Highway, dispatched at run time to the best instruction set,
// threaded over the pool). Each has a plain counterpart in namespace reference.
namespace kernels {

// y[m, rows] = x[m, cols] · Wᵀ, on the path the one place that chooses gives it (one input on
// byte dot products, a few on the packed words, many on oneDNN or BLAS; runtime/README.md).
void matmul(const MatrixView& w, const float* x, int64_t m, float* y, ThreadPool& pool);
// The same in float32 whatever the machine's product path (rows of W converted a block at a
// time; BLAS on every pool thread), for the few products whose error int8 would magnify.
void matmulFloat32(const MatrixView& w, const float* x, int64_t m, float* y, ThreadPool& pool);
// The same for several matrices that take one input (q, k, v): outputs[k] = x · matrices[k]ᵀ.
// One input and alike quantized matrices run as one parallel loop.
void matmulShared(std::span<const MatrixView* const> matrices, const float* x, int64_t m,
    std::span<float* const> outputs, ThreadPool& pool);
// Rows [first, first+count) of W as float32, row-major into out.
void dequantizeRows(const MatrixView& w, int64_t first, int64_t count, float* out);

float dot(const float* a, const float* b, int64_t n);
void axpy(float a, const float* x, float* y, int64_t n); // y += a·x
void scale(float* x, float factor, int64_t n);
void rmsNorm(const float* x, const float* weight, float eps, int64_t n, float* y);
void softmax(float* x, int64_t n);
void siluMultiply(const float* gate, const float* up, int64_t n, float* out); // silu(gate)·up
void add(const float* a, const float* b, int64_t n, float* out);

// Causal attention of one head for `count` queries at positions start … start+count-1 over the
// keys and values of positions 0 … start+count-1 (IEEE half, rows `kvStride` apart); one thread.
void causalAttention(const float* queries, int64_t queryStride, int64_t count, const uint16_t* keys,
    const uint16_t* values, int64_t kvStride, int64_t start, int64_t headDim, float scale, float* out,
    int64_t outStride);
// causalAttention for all heads of a layer: queries and out [count, heads·headDim]; keys and
// values the layer's cache, per key/value head a block of rows headDim apart, blocks
// `headStride` apart; heads grouped over the key/value heads. Over the pool: one query (a decode
// step) splits every head's keys into ranges whose partial softmaxes are merged; long prompts
// run in bfloat16 where the machine has units for it.
void causalAttentionHeads(const float* queries, int64_t count, const uint16_t* keys, const uint16_t* values,
    int64_t headStride, int64_t start, int64_t heads, int64_t kvHeads, int64_t headDim, float scale, float* out,
    ThreadPool& pool);
// float32 → IEEE half (the key/value cache's storage).
void floatToHalf(const float* in, int64_t n, uint16_t* out);

// Makes BLAS calls on this thread run on this thread alone (the pool does the splitting).
void useSingleThreadedBlas();

// The instruction set the dispatcher picked ("AVX3", "AVX2", ...).
const char* targetName();

} // namespace kernels

// Plain versions of the kernels above, for checking and as a fallback.
namespace reference {
void matmul(const MatrixView& w, const float* x, int64_t m, float* y);
void dequantizeRows(const MatrixView& w, int64_t first, int64_t count, float* out);
float dot(const float* a, const float* b, int64_t n);
void axpy(float a, const float* x, float* y, int64_t n);
void scale(float* x, float factor, int64_t n);
void rmsNorm(const float* x, const float* weight, float eps, int64_t n, float* y);
void softmax(float* x, int64_t n);
void siluMultiply(const float* gate, const float* up, int64_t n, float* out);
void add(const float* a, const float* b, int64_t n, float* out);
void causalAttention(const float* queries, int64_t queryStride, int64_t count, const uint16_t* keys,
    const uint16_t* values, int64_t kvStride, int64_t start, int64_t headDim, float scale, float* out,
    int64_t outStride);
void floatToHalf(const float* in, int64_t n, uint16_t* out);
} // namespace reference

// Rotary position embedding (rotate-half pairing i ↔ i + headDim/2) in two steps, so that a
// prompt computes each position's angles once for all layers: the headDim/2 cosines and sines of
// `position`, then the rotation, in place on `heads` vectors of headDim. Shared by both paths.
void ropeAngles(int64_t position, int64_t headDim, float theta, float* cosines, float* sines);
void applyRope(float* vectors, int64_t heads, int64_t headDim, const float* cosines, const float* sines);

} // namespace glintra::runtime
