// int8 products, compiled once per instruction set by Highway and picked at run time.
#undef HWY_TARGET_INCLUDE
// Naming this file lets foreach_target include it again once per instruction set. The code between
// HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is compiled on each pass, and the HWY_ONCE section
// only once.
#define HWY_TARGET_INCLUDE "runtime/Products.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include "runtime/Int8Kernels.h"
#include "runtime/Kernels.h"
#include "runtime/OneDnn.h"
#include "runtime/ProductPlan.h"
#include "runtime/Products.h"
#include "runtime/Scratch.h"
#include "runtime/ThreadPool.h"
#include "runtime/VisionKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#ifndef GLINTRA_PRODUCTS_CONSTANTS
#define GLINTRA_PRODUCTS_CONSTANTS
namespace glintra::runtime {
// The second byte of a split row: 256 steps across one step of the first, centred on 128.
constexpr float kRemainderSteps = 256.0f;
// A rounded value misses x by at most half a step, which is ±128 of the 256 remainder steps.
// Centring on 128 therefore fits the remainder in one byte, with +128 clipped to 255. The include
// guard keeps these constants from being defined again on each pass.
constexpr int32_t kRemainderZero = 128;
} // namespace glintra::runtime
#endif

// Opens the per-target region: code up to HWY_AFTER_NAMESPACE is compiled for the instruction set
// of the current pass.
HWY_BEFORE_NAMESPACE();
namespace glintra::runtime::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using FloatTag = hn::ScalableTag<float>;

// The range is widened to hold 0, so that 0 (padding among them) is exact.
void QuantizeRowImpl(const float* x, int64_t n, uint8_t* q, float* scale, int32_t* zero)
{
    // Asymmetric u8 quantisation with step = (high − low)/255 and zero = round(−low/step). For
    // values in [−1, 3]: step = 4/255 and zero = round(63.75) = 64. Then 3 maps to 191 + 64 = 255,
    // −1 maps to −64 + 64 = 0, and 0 maps to exactly 64. Step 1 and zero 0 are used only for an
    // empty or all-zero row.
    const FloatTag d;
    const hn::RebindToSigned<FloatTag> di;
    const hn::Rebind<uint8_t, FloatTag> d8;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    // Starting both extremes at 0 is what widens the range to include 0.
    auto low = hn::Zero(d), high = hn::Zero(d);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto v = hn::LoadU(d, x + i);
        low = hn::Min(low, v);
        high = hn::Max(high, v);
    }
    // The lanes are reduced first, then the elements left after the last full vector are folded in
    // one by one.
    float lowest = hn::GetLane(hn::MinOfLanes(d, low)), highest = hn::GetLane(hn::MaxOfLanes(d, high));
    for (; i < n; ++i) {
        lowest = std::min(lowest, x[i]);
        highest = std::max(highest, x[i]);
    }
    const float step = highest > lowest ? (highest - lowest) / 255.0f : 1.0f;
    const float inverse = 1.0f / step;
    // Since lowest ≤ 0 ≤ highest, −lowest/step already lies in [0, 255]; the clamp only catches
    // rounding at the ends.
    const int32_t offset = std::clamp(static_cast<int32_t>(std::nearbyint(-lowest * inverse)), 0, 255);
    *scale = step;
    *zero = offset;
    const auto vinverse = hn::Set(d, inverse);
    const auto voffset = hn::Set(di, offset);
    const auto vmin = hn::Zero(di), vmax = hn::Set(di, 255);
    for (i = 0; i + lanes <= n; i += lanes) {
        // Values are scaled by the inverse, rounded, offset, clamped to [0, 255] in int32 lanes,
        // and then narrowed to bytes.
        const auto rounded = hn::Add(hn::NearestInt(hn::Mul(hn::LoadU(d, x + i), vinverse)), voffset);
        hn::StoreU(hn::DemoteTo(d8, hn::Min(hn::Max(rounded, vmin), vmax)), d8, q + i);
    }
    for (; i < n; ++i)
        q[i] = static_cast<uint8_t>(std::clamp(static_cast<int32_t>(std::nearbyint(x[i] * inverse)) + offset, 0, 255));
}

// What one row's bytes q (scale, zero) leave over, as bytes at 1/256 of the step around 128:
// x[i] − scale·(q[i] − zero) ≈ scale/256 · (low[i] − 128).
void QuantizeRemainderImpl(const float* x, int64_t n, const uint8_t* q, float scale, int32_t zero, uint8_t* low)
{
    // Worked example with scale 0.02 and zero 100: x = 0.505 gives q = round(25.25) + 100 = 125.
    // That byte stands for 0.5, leaving a remainder of 0.005. 0.005 · 256/0.02 = 64, stored as
    // 192, and (192 − 128) · 0.02/256 gives back 0.005.
    const FloatTag d;
    const hn::RebindToSigned<FloatTag> di;
    const hn::Rebind<uint8_t, FloatTag> d8;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto vscale = hn::Set(d, scale), vinverse = hn::Set(d, kRemainderSteps / scale);
    const auto vzero = hn::Set(di, zero), vmiddle = hn::Set(di, kRemainderZero);
    const auto vmin = hn::Zero(di), vmax = hn::Set(di, 255);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        // The bytes are widened to int32 so that subtracting the zero point can go negative, then
        // converted to float.
        const auto high = hn::ConvertTo(d, hn::Sub(hn::PromoteTo(di, hn::LoadU(d8, q + i)), vzero));
        // NegMulAdd gives x − (q − zero)·scale, the part the first byte missed.
        const auto remainder = hn::NegMulAdd(high, vscale, hn::LoadU(d, x + i));
        const auto rounded = hn::Add(hn::NearestInt(hn::Mul(remainder, vinverse)), vmiddle);
        hn::StoreU(hn::DemoteTo(d8, hn::Min(hn::Max(rounded, vmin), vmax)), d8, low + i);
    }
    for (; i < n; ++i) {
        const float remainder = x[i] - scale * static_cast<float>(q[i] - zero);
        low[i] = static_cast<uint8_t>(std::clamp(
            static_cast<int32_t>(std::nearbyint(remainder * (kRemainderSteps / scale))) + kRemainderZero, 0, 255));
    }
}

// Float rows (rows `cols` apart) as symmetric int8 with one scale per row and the row sums.
void QuantizeWeightRowsImpl(const float* rows, int64_t count, int64_t cols, int8_t* q, float* scales, int32_t* sums)
{
    // Symmetric int8 per row: scale = max|x| / int8::kLargest, so round(x/scale) stays within
    // ±kLargest. An all-zero row gets scale 1 and all zeros. Input and output rows are both `cols`
    // apart. The sums of the quantised values let dequantisation remove the input's zero point
    // without a second pass.
    const FloatTag d;
    const hn::RebindToSigned<FloatTag> di;
    const hn::Rebind<int8_t, FloatTag> d8;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    for (int64_t r = 0; r < count; ++r) {
        const float* row = rows + r * cols;
        auto largest = hn::Zero(d);
        int64_t i = 0;
        for (; i + lanes <= cols; i += lanes)
            largest = hn::Max(largest, hn::Abs(hn::LoadU(d, row + i)));
        float maximum = hn::GetLane(hn::MaxOfLanes(d, largest));
        for (; i < cols; ++i)
            maximum = std::max(maximum, std::abs(row[i]));
        const float scale = maximum > 0 ? maximum / int8::kLargest : 1.0f;
        const auto inverse = hn::Set(d, 1.0f / scale);
        auto sum = hn::Zero(di);
        int8_t* target = q + r * cols;
        for (i = 0; i + lanes <= cols; i += lanes) {
            const auto rounded = hn::NearestInt(hn::Mul(hn::LoadU(d, row + i), inverse));
            sum = hn::Add(sum, rounded);
            hn::StoreU(hn::DemoteTo(d8, rounded), d8, target + i);
        }
        int32_t total = hn::GetLane(hn::SumOfLanes(di, sum));
        for (; i < cols; ++i) {
            // The tail divides by scale, while the vector part multiplies by its inverse.
            const auto value = static_cast<int32_t>(std::nearbyint(row[i] / scale));
            target[i] = static_cast<int8_t>(value);
            total += value;
        }
        scales[r] = scale;
        sums[r] = total;
    }
}

// y[i, j] = xScale[i] · wScale[j] · (acc[i, j] − xZero[i] · wSum[j]) + bias[j], then added to y
// when accumulating: a block of int32 results (rows `accStride` apart) into its place in y.
void DequantizeBlockImpl(const int32_t* acc, int64_t rows, int64_t cols, int64_t accStride, const float* xScales,
    const int32_t* xZeros, const float* wScales, const int32_t* wSums, const float* bias, bool accumulate, float* y,
    int64_t yStride)
{
    // The formula follows from x ≈ xs·(qx − zx) and w ≈ ws·qw: Σ x·w ≈ xs·ws·(Σ qx·qw − zx·Σ qw) =
    // xs·ws·(acc − zx·wSum). For example, acc 1000, zx 10, wSum 50, xs 0.1 and ws 0.2 give 0.02 ·
    // 500 = 10.
    const FloatTag d;
    const hn::RebindToSigned<FloatTag> di;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    for (int64_t i = 0; i < rows; ++i) {
        const int32_t* source = acc + i * accStride;
        float* target = y + i * yStride;
        const auto xScale = hn::Set(d, xScales[i]);
        const auto xZero = hn::Set(di, xZeros[i]);
        int64_t j = 0;
        for (; j + lanes <= cols; j += lanes) {
            const auto centred = hn::Sub(hn::LoadU(di, source + j), hn::Mul(xZero, hn::LoadU(di, wSums + j)));
            auto value = hn::Mul(hn::ConvertTo(d, centred), hn::Mul(xScale, hn::LoadU(d, wScales + j)));
            if (bias) value = hn::Add(value, hn::LoadU(d, bias + j));
            // When accumulating, y is read before it is stored, so y must already hold valid
            // values.
            if (accumulate) value = hn::Add(value, hn::LoadU(d, target + j));
            hn::StoreU(value, d, target + j);
        }
        for (; j < cols; ++j) {
            float value = xScales[i] * wScales[j] * static_cast<float>(source[j] - xZeros[i] * wSums[j])
                + (bias ? bias[j] : 0.0f);
            target[j] = accumulate ? target[j] + value : value;
        }
    }
}

} // namespace glintra::runtime::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace glintra::runtime {

// Each export builds a table of the per-target versions, from which HWY_DYNAMIC_DISPATCH picks the
// one for the CPU found at run time.
HWY_EXPORT(QuantizeRowImpl);
HWY_EXPORT(QuantizeWeightRowsImpl);
HWY_EXPORT(QuantizeRemainderImpl);
HWY_EXPORT(DequantizeBlockImpl);

namespace {

// Stored rows converted to float at a time.
constexpr int64_t kConvertRows = 16;
// Queries of one head scored at a time in int8 attention (their scores stay in the cache).
constexpr int64_t kAttentionQueries = 128;

// Bytes with their per-row parameters, as the product blocks read them: u8 inputs with scales and
// zero points, s8 weights with scales and row sums.
struct InputBytes {
    const uint8_t* values;
    const float* scales;
    const int32_t* zeros;
    // Bytes per input row, which is also the distance between rows in `values`.
    int64_t cols;
};
struct WeightBytes {
    const int8_t* values;
    const float* scales;
    const int32_t* sums;
};

// Returns pointers into x's vectors, valid only while x is neither resized nor destroyed.
InputBytes bytesOf(const Int8Rows& x) { return { x.values.data(), x.scales.data(), x.zeros.data(), x.cols }; }

// y[rows, columns] (rows yStride apart) = x · Wᵀ for rows [row, row + rows) of x against
// `columns` weight rows: int32 on oneDNN on this thread, then the scales, bias and accumulation.
void productBlock(const InputBytes& x, int64_t row, int64_t rows, const WeightBytes& w, int64_t columns, float* y,
    int64_t yStride, const float* bias, bool accumulate)
{
    // The int32 block lands in this thread's scratch with rows `columns` apart, so that is the
    // accumulator stride. x's scales and zeros are offset by `row` to line up with the block's
    // first row, and w's pointers must already start at the block's first weight row.
    const onednn::Product product
        = onednn::Product::byRows(rows, x.cols, columns, onednn::Type::u8, onednn::Type::s8, onednn::Type::s32);
    onednn::runDense(product, x.values + row * x.cols, w.values, [&](const void* dense) {
        HWY_DYNAMIC_DISPATCH(DequantizeBlockImpl)
        (static_cast<const int32_t*>(dense), rows, columns, columns, x.scales + row, x.zeros + row, w.scales, w.sums,
            bias, accumulate, y, yStride);
    });
}

} // namespace

void Int8Rows::resize(int64_t rowCount, int64_t colCount)
{
    // Storage only grows. A later, smaller resize keeps the larger buffers and their old contents,
    // while rows and cols always take the new sizes.
    rows = rowCount;
    cols = colCount;
    if (values.size() < static_cast<size_t>(rows * cols)) values.resize(static_cast<size_t>(rows * cols));
    if (scales.size() < static_cast<size_t>(rows)) {
        scales.resize(static_cast<size_t>(rows));
        zeros.resize(static_cast<size_t>(rows));
    }
}

void Int8Weights::resize(int64_t rowCount, int64_t colCount)
{
    rows = rowCount;
    cols = colCount;
    if (values.size() < static_cast<size_t>(rows * cols)) values.resize(static_cast<size_t>(rows * cols));
    if (scales.size() < static_cast<size_t>(rows)) {
        scales.resize(static_cast<size_t>(rows));
        sums.resize(static_cast<size_t>(rows));
    }
}

namespace kernels {

void quantizeRow(const float* x, int64_t n, uint8_t* q, float* scale, int32_t* zero)
{
    HWY_DYNAMIC_DISPATCH(QuantizeRowImpl)(x, n, q, scale, zero);
}

// Row i of x (rows `stride` apart) goes to row i of out, reading out.cols values from each. out
// must already be resized to cover rows first + count.
void quantizeRows(const float* x, int64_t stride, int64_t first, int64_t count, Int8Rows& out)
{
    for (int64_t i = first; i < first + count; ++i)
        quantizeRow(
            x + i * stride, out.cols, out.values.data() + i * out.cols, out.scales.data() + i, out.zeros.data() + i);
}

// The high byte is quantised first, then what it missed goes into low, with scale high/256 and
// zero 128. Together the two bytes rebuild x to 1/256 of a step. Both outputs must be resized, and
// low.cols serves as low's row stride.
void quantizeRowsSplit(const float* x, int64_t stride, int64_t first, int64_t count, Int8Rows& high, Int8Rows& low)
{
    for (int64_t i = first; i < first + count; ++i) {
        const float* row = x + i * stride;
        uint8_t* q = high.values.data() + i * high.cols;
        quantizeRow(row, high.cols, q, high.scales.data() + i, high.zeros.data() + i);
        HWY_DYNAMIC_DISPATCH(QuantizeRemainderImpl)
        (row, high.cols, q, high.scales[static_cast<size_t>(i)], high.zeros[static_cast<size_t>(i)],
            low.values.data() + i * low.cols);
        low.scales[static_cast<size_t>(i)] = high.scales[static_cast<size_t>(i)] / kRemainderSteps;
        low.zeros[static_cast<size_t>(i)] = kRemainderZero;
    }
}

void forDequantizedRows(
    const MatrixView& w, ThreadPool& pool, const std::function<void(const float*, int64_t, int64_t)>& use)
{
    // Rows are handed out with a grain of 16 rows. `use` receives the float rows, the index of the
    // first one and their count, and may run on several threads at once.
    pool.parallelFor(
        w.rows,
        [&](int64_t first, int64_t last) {
            thread_local std::vector<float> rows;
            // The thread's buffer is resized to the current w.cols on every call, since it is
            // shared by all calls on that thread.
            rows.resize(static_cast<size_t>(kConvertRows * w.cols));
            for (int64_t r = first; r < last; r += kConvertRows) {
                const int64_t count = std::min(kConvertRows, last - r);
                dequantizeRows(w, r, count, rows.data());
                use(rows.data(), r, count);
            }
        },
        kConvertRows);
}

// rowOffset places w's rows after those already in out, so several matrices can share one
// Int8Weights. out must hold at least rowOffset + w.rows rows of w.cols.
void quantizeWeights(const MatrixView& w, int64_t rowOffset, Int8Weights& out, ThreadPool& pool)
{
    forDequantizedRows(w, pool, [&](const float* rows, int64_t first, int64_t count) {
        const int64_t target = rowOffset + first;
        HWY_DYNAMIC_DISPATCH(QuantizeWeightRowsImpl)
        (rows, count, w.cols, out.values.data() + target * w.cols, out.scales.data() + target,
            out.sums.data() + target);
    });
}

void matmulInt8(const Int8Rows& x, const Int8Weights& w, float* y, const ProductOptions& options, ThreadPool& pool)
{
    const int64_t m = x.rows, n = w.rows;
    // An empty product returns without touching y.
    if (m <= 0 || n <= 0) return;
    // Worked blocking for m = 100 and n = 768: there are 3 column blocks. The row block halves
    // from 256 through 128 and 64 to the floor of 32, because the count of blocks stays under 32.
    // That gives 4 row blocks and 12 items.
    const plan::OutputBlocks blocks(m, n);
    pool.parallelFor(blocks.items(), [&](int64_t first, int64_t last) {
        for (int64_t item = first; item < last; ++item) {
            const auto [row, column, rows, columns] = blocks[item];
            float* target = y + row * n + column;
            // The weights are sliced to rows column … column + columns, and y is written with rows
            // n apart.
            productBlock(bytesOf(x), row, rows,
                { w.values.data() + column * w.cols, w.scales.data() + column, w.sums.data() + column }, columns,
                target, n, options.bias ? options.bias + column : nullptr, options.accumulate);
            // GELU runs on the block's finished values, after the bias and after any accumulation.
            if (options.gelu)
                for (int64_t i = 0; i < rows; ++i)
                    geluTanh(target + i * n, columns);
        }
    });
}

// Each matrices[k] must have as many columns as matrices[0]. outputs[k] receives a dense [m,
// matrices[k]->rows] result, without bias or accumulation.
void matmulSharedInt8(const MatrixView* const* matrices, float* const* outputs, int64_t count, const float* x,
    int64_t m, ThreadPool& pool)
{
    const int64_t cols = matrices[0]->cols;
    thread_local Int8Rows inputs;
    inputs.resize(m, cols);
    // The lambdas capture this reference to the calling thread's object. Naming the thread_local
    // inside a lambda would instead reach each worker's own, empty, copy.
    Int8Rows& in = inputs;
    pool.parallelFor(m, [&](int64_t first, int64_t last) { quantizeRows(x, cols, first, last - first, in); });

    // Each block of weight rows is quantized once, then meets every block of tokens.
    const plan::WeightBlocks blocks { matrices, count };
    pool.parallelFor(blocks.items(), [&](int64_t first, int64_t last) {
        thread_local std::vector<float> rows;
        thread_local Int8Weights weights;
        for (int64_t item = first; item < last; ++item) {
            // `count` here is the number of weight rows in this block, which ends the outer name's
            // use.
            const auto [k, r, count] = blocks[item];
            const MatrixView& w = *matrices[k];
            rows.resize(static_cast<size_t>(kConvertRows * cols));
            weights.resize(count, cols);
            for (int64_t done = 0; done < count; done += kConvertRows) {
                const int64_t some = std::min(kConvertRows, count - done);
                dequantizeRows(w, r + done, some, rows.data());
                HWY_DYNAMIC_DISPATCH(QuantizeWeightRowsImpl)
                (rows.data(), some, cols, weights.values.data() + done * cols, weights.scales.data() + done,
                    weights.sums.data() + done);
            }
            // The product's columns land at column r of outputs[k], whose rows are w.rows apart.
            for (int64_t token = 0; token < m; token += plan::kRowBlock)
                productBlock(bytesOf(in), token, std::min(plan::kRowBlock, m - token),
                    { weights.values.data(), weights.scales.data(), weights.sums.data() }, count,
                    outputs[k] + token * w.rows + r, w.rows, nullptr, false);
        }
    });
}

// qkv rows hold q, k and v for all heads, 3·width values per token, and out is [tiles·tokens,
// width]. Each work item is one (tile, head). Queries become u8 per token, keys s8 per token, and
// values s8 per channel. Scores for up to 128 queries at a time come from oneDNN as int32.
// scoresToBytes turns them into u8 attention weights, which then multiply the values.
void attentionInt8(
    const float* qkv, int64_t tiles, int64_t tokens, int64_t heads, int64_t headDim, float* out, ThreadPool& pool)
{
    const int64_t width = heads * headDim, stride = 3 * width;
    const float scoreScale = 1.0f / std::sqrt(static_cast<float>(headDim));
    const int64_t block = std::min(kAttentionQueries, tokens);
    pool.parallelFor(tiles * heads, [&](int64_t first, int64_t last) {
        // Per buffer: the bytes, then a float and an int32 per row (scales, zero points or sums).
        const auto floatsFor = [](int64_t rows, int64_t cols) { return static_cast<size_t>(rows * (cols / 4 + 3)); };
        Scratch::Lease<float> queryBuffer(Scratch::attentionRows, floatsFor(tokens, headDim));
        Scratch::Lease<float> keyBuffer(Scratch::attentionKeys, floatsFor(tokens, headDim));
        Scratch::Lease<float> valueBuffer(Scratch::attentionValues, floatsFor(headDim, tokens));
        Scratch::Lease<float> weightBuffer(Scratch::attentionWeights, floatsFor(block, tokens));
        // Transposed values first, then one row of scores.
        Scratch::Lease<float> scores(Scratch::attentionScores, static_cast<size_t>(headDim * tokens));
        // The buffer holds scales at its start, int32 zero points or sums after `rows` floats, and
        // the bytes after 2·rows.
        const auto parts = [](float* buffer, int64_t rows) {
            return std::tuple(buffer, reinterpret_cast<int32_t*>(buffer + rows), buffer + 2 * rows);
        };
        const auto [queryScales, queryZeros, queryStart] = parts(queryBuffer, tokens);
        const auto [keyScales, keySums, keyStart] = parts(keyBuffer, tokens);
        const auto [valueScales, valueSums, valueStart] = parts(valueBuffer, headDim);
        const auto [weightScales, weightZeros, weightStart] = parts(weightBuffer, block);
        auto* queries = reinterpret_cast<uint8_t*>(queryStart);
        auto* keys = reinterpret_cast<int8_t*>(keyStart);
        auto* values = reinterpret_cast<int8_t*>(valueStart);
        auto* weights = reinterpret_cast<uint8_t*>(weightStart);
        // Every attention-weight row uses zero point 0, set once here; scoresToBytes only returns
        // a scale per row.
        std::fill_n(weightZeros, block, 0);

        for (int64_t item = first; item < last; ++item) {
            const int64_t tile = item / heads, head = item % heads;
            // The pointer addresses this head's query columns, with its keys at +width and its
            // values at +2·width.
            const float* base = qkv + tile * tokens * stride + head * headDim;
            // Queries per row (the score scale goes into their scales), keys per token, values per
            // channel over all tokens (transposed first, so each channel is a row).
            for (int64_t t = 0; t < tokens; ++t) {
                const float* row = base + t * stride;
                quantizeRow(row, headDim, queries + t * headDim, queryScales + t, queryZeros + t);
                // Folding 1/√headDim into the query scales makes the int32 scores dequantise
                // directly to scaled scores; for headDim 64 the factor is 0.125.
                queryScales[t] *= scoreScale;
                HWY_DYNAMIC_DISPATCH(QuantizeWeightRowsImpl)
                (row + width, 1, headDim, keys + t * headDim, keyScales + t, keySums + t);
                for (int64_t c = 0; c < headDim; ++c)
                    scores[c * tokens + t] = row[2 * width + c];
            }
            // The values are quantised from `scores`, which leaves that buffer free to serve as
            // scoresToBytes' scratch below.
            HWY_DYNAMIC_DISPATCH(QuantizeWeightRowsImpl)(scores, headDim, tokens, values, valueScales, valueSums);

            for (int64_t query = 0; query < tokens; query += block) {
                const int64_t count = std::min(block, tokens - query);
                // The product is [count, headDim] queries times the keys read as [tokens, headDim]
                // transposed, giving int32 scores [count, tokens].
                const onednn::Product scoring = onednn::Product::byRows(
                    count, headDim, tokens, onednn::Type::u8, onednn::Type::s8, onednn::Type::s32);
                onednn::runDense(scoring, queries + query * headDim, keys, [&](const void* dense) {
                    const auto* products = static_cast<const int32_t*>(dense);
                    for (int64_t i = 0; i < count; ++i)
                        weightScales[i] = scoresToBytes(products + i * tokens, tokens, queryZeros[query + i],
                            queryScales[query + i], keyScales, keySums, scores, weights + i * tokens);
                });
                // The product is the u8 weights [count, tokens] times the per-channel values
                // [headDim, tokens] transposed, written at this head's columns of out, whose rows
                // are width apart.
                productBlock({ weights, weightScales, weightZeros, tokens }, 0, count,
                    { values, valueScales, valueSums }, headDim, out + (tile * tokens + query) * width + head * headDim,
                    width, nullptr, false);
            }
        }
    });
}

} // namespace kernels

namespace reference {

// Scalar version of the quantiser: it divides by the scale, and widens the range to 0 the same
// way.
void quantizeRow(const float* x, int64_t n, uint8_t* q, float* scale, int32_t* zero)
{
    float lowest = 0, highest = 0;
    for (int64_t i = 0; i < n; ++i) {
        lowest = std::min(lowest, x[i]);
        highest = std::max(highest, x[i]);
    }
    *scale = highest > lowest ? (highest - lowest) / 255.0f : 1.0f;
    *zero = std::clamp(static_cast<int32_t>(std::nearbyint(-lowest / *scale)), 0, 255);
    for (int64_t i = 0; i < n; ++i)
        q[i] = static_cast<uint8_t>(std::clamp(static_cast<int32_t>(std::nearbyint(x[i] / *scale)) + *zero, 0, 255));
}

void quantizeRowSplit(const float* x, int64_t n, uint8_t* high, float* highScale, int32_t* highZero, uint8_t* low,
    float* lowScale, int32_t* lowZero)
{
    quantizeRow(x, n, high, highScale, highZero);
    *lowScale = *highScale / kRemainderSteps;
    *lowZero = kRemainderZero;
    for (int64_t i = 0; i < n; ++i) {
        // The remainder is computed in double before being rounded to steps of highScale/256.
        const double remainder = x[i] - static_cast<double>(*highScale) * (high[i] - *highZero);
        low[i] = static_cast<uint8_t>(
            std::clamp(static_cast<int32_t>(std::nearbyint(remainder / *lowScale)) + kRemainderZero, 0, 255));
    }
}

void matmulInt8(const Int8Rows& x, const Int8Weights& w, float* y, const kernels::ProductOptions& options)
{
    for (int64_t i = 0; i < x.rows; ++i)
        for (int64_t j = 0; j < w.rows; ++j) {
            // The sum is accumulated in int64 and the zero point is subtracted from each element,
            // so no weight sums are needed. GELU is applied before any accumulation.
            int64_t sum = 0;
            for (int64_t c = 0; c < x.cols; ++c)
                sum += (static_cast<int64_t>(x.values[static_cast<size_t>(i * x.cols + c)])
                           - x.zeros[static_cast<size_t>(i)])
                    * w.values[static_cast<size_t>(j * w.cols + c)];
            float value = static_cast<float>(sum) * x.scales[static_cast<size_t>(i)] * w.scales[static_cast<size_t>(j)]
                + (options.bias ? options.bias[j] : 0.0f);
            if (options.gelu) geluTanh(&value, 1);
            float& target = y[i * w.rows + j];
            target = options.accumulate ? target + value : value;
        }
}

} // namespace reference

} // namespace glintra::runtime
#endif
