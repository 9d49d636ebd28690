#pragma once

#include "runtime/Kernels.h"
#include "runtime/LargeBuffer.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace glintra::runtime {

class ThreadPool;

namespace kernels {

// What happens to a product before it is stored: + bias[column], then GELU-tanh, then either
// added to the float32 values already in y or stored as bfloat16.
struct ProductOptions {
    const float* bias = nullptr;
    bool gelu = false;
    bool accumulate = false;
    bool bfloat16Output = false;
};

} // namespace kernels

// int8 products, for machines with int8 dot products (VNNI) but no bfloat16 units. Inputs are
// quantized per row at run time, asymmetrically: x[i, c] ≈ scale[i] · (q[i, c] − zero[i]) with
// q and zero in [0, 255]. Weights are quantized per output row, symmetrically:
// w[r, c] ≈ scale[r] · q[r, c], q in [−127, 127], with the row sums of q kept for the inputs'
// zero points. The products accumulate in int32; the scales are applied in float.
struct Int8Rows {
    int64_t rows = 0, cols = 0;
    LargeVector<uint8_t> values; // [rows, cols]
    std::vector<float> scales;
    std::vector<int32_t> zeros;
    // Sizes the buffers (growing only, contents undefined).
    void resize(int64_t rowCount, int64_t colCount);
};

struct Int8Weights {
    int64_t rows = 0, cols = 0;
    LargeVector<int8_t> values; // [rows, cols]
    std::vector<float> scales;
    std::vector<int32_t> sums;
    void resize(int64_t rowCount, int64_t colCount);
};

namespace kernels {

// One row of n floats as bytes with its scale and zero point.
void quantizeRow(const float* x, int64_t n, uint8_t* q, float* scale, int32_t* zero);
// Rows [first, first + count) of x (rows `stride` apart) into rows [first, first + count) of out.
void quantizeRows(const float* x, int64_t stride, int64_t first, int64_t count, Int8Rows& out);
// The same with each row split into two bytes for twice the precision: high as quantizeRows
// gives it, low the remainder at 1/256 of high's step, so x · Wᵀ = high · Wᵀ + low · Wᵀ.
void quantizeRowsSplit(const float* x, int64_t stride, int64_t first, int64_t count, Int8Rows& high, Int8Rows& low);
// Runs use(rows, first, count) over the pool on every few rows of w as float32 (row-major).
void forDequantizedRows(
    const MatrixView& w, ThreadPool& pool, const std::function<void(const float*, int64_t, int64_t)>& use);
// The stored matrix w (quantized or float) into rows [rowOffset, rowOffset + w.rows) of out,
// over the pool (q, k and v stack into one).
void quantizeWeights(const MatrixView& w, int64_t rowOffset, Int8Weights& out, ThreadPool& pool);
// y[m, n] = x · Wᵀ with the options' bias, GELU and accumulation (float32 output only).
void matmulInt8(const Int8Rows& x, const Int8Weights& w, float* y, const ProductOptions& options, ThreadPool& pool);
// Attention of every tile [tiles · tokens] in int8: qkv rows hold q, k and v side by side
// (3 · heads · headDim wide); out [tiles · tokens, heads · headDim]. Queries and the softmax
// weights are quantized per row, keys per token, values per channel; scores and softmax in float.
void attentionInt8(
    const float* qkv, int64_t tiles, int64_t tokens, int64_t heads, int64_t headDim, float* out, ThreadPool& pool);
// Large products of the text model: quantized matrices that take one input x [m, cols] (q, k and
// v; gate and up), their weights quantized a block of rows at a time inside the product loop.
void matmulSharedInt8(const MatrixView* const* matrices, float* const* outputs, int64_t count, const float* x,
    int64_t m, ThreadPool& pool);

} // namespace kernels

namespace reference {
void quantizeRow(const float* x, int64_t n, uint8_t* q, float* scale, int32_t* zero);
void quantizeRowSplit(const float* x, int64_t n, uint8_t* high, float* highScale, int32_t* highZero, uint8_t* low,
    float* lowScale, int32_t* lowZero);
void matmulInt8(const Int8Rows& x, const Int8Weights& w, float* y, const kernels::ProductOptions& options);
} // namespace reference

} // namespace glintra::runtime
