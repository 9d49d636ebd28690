#pragma once

#include "runtime/Products.h"

#include <cstdint>

namespace glintra::runtime {

class ThreadPool;

// Kernels of the vision tower, beside the shared ones in Kernels.h. The optimised versions
// are vectorised with Highway; each has a plain counterpart in namespace reference.
namespace kernels {

// y = (x − mean) / √(variance + eps) · weight + bias over n values.
void layerNorm(const float* x, const float* weight, const float* bias, float eps, int64_t n, float* y);
// In place: 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))).
void geluTanh(float* x, int64_t n);
// Bidirectional attention, no mask. q, k and v are [tokens, heads·headDim] rows of `stride`
// floats, out rows of `outStride`; each head reads and writes its own headDim columns.
void attention(const float* q, const float* k, const float* v, int64_t tokens, int64_t heads, int64_t headDim,
    int64_t stride, float* out, int64_t outStride, ThreadPool& pool);
// The softmax of one row of int8 attention scores, scale · keyScales[j] · (acc[j] − zero ·
// keySums[j]), as bytes over [0, 1]: weight j = out[j] · the returned step. `scores` holds n floats
// of workspace.
float scoresToBytes(const int32_t* acc, int64_t n, int32_t zero, float scale, const float* keyScales,
    const int32_t* keySums, float* scores, uint8_t* out);

// bfloat16 products on oneDNN, for machines with units for them (AMX or AVX-512 BF16).
bool bfloat16Products();
// float32 → bfloat16, rounded to nearest even.
void toBfloat16(const float* x, int64_t n, uint16_t* out);
// layerNorm with its result rounded to bfloat16.
void layerNormToBfloat16(const float* x, const float* weight, const float* bias, float eps, int64_t n, uint16_t* y);

// y[m, n] = x[m, k] · Wᵀ (W [n, k] row-major), both bfloat16, y float32 or bfloat16 as the
// options say; blocks of y are shared out over the pool.
void matmulBf16(const uint16_t* x, int64_t m, int64_t k, const uint16_t* w, int64_t n, void* y,
    const ProductOptions& options, ThreadPool& pool);
// Attention of `sequences` independent runs of `tokens` rows each. qkv rows hold the queries,
// keys and values side by side [q | k | v], heads·headDim each; out [sequences·tokens,
// heads·headDim] in bfloat16. `workspace` holds 3 · sequences · tokens · heads · headDim values.
void attentionBf16(const uint16_t* qkv, int64_t sequences, int64_t tokens, int64_t heads, int64_t headDim,
    uint16_t* out, uint16_t* workspace, ThreadPool& pool);

} // namespace kernels

namespace reference {
void layerNorm(const float* x, const float* weight, const float* bias, float eps, int64_t n, float* y);
void geluTanh(float* x, int64_t n);
void attention(const float* q, const float* k, const float* v, int64_t tokens, int64_t heads, int64_t headDim,
    int64_t stride, float* out);
void matmulBf16(const uint16_t* x, int64_t m, int64_t k, const uint16_t* w, int64_t n, void* y,
    const kernels::ProductOptions& options);
} // namespace reference

// The patches of one channels-last image [size, size, channels], one row per patch in
// row-major patch order, each laid out (row in patch, column in patch, channel) to match
// the channels-last convolution weight: out is [(size/patch)², patch·patch·channels].
void extractPatches(const float* image, int64_t size, int64_t patch, int64_t channels, float* out);

// The connector's pixel shuffle: [side², dim] → [(side/scale)², dim·scale²]; each output
// token joins one scale × scale block of neighbours, row offset first, then column, then channel.
void pixelShuffle(const float* x, int64_t side, int64_t dim, int64_t scale, float* out);

} // namespace glintra::runtime
