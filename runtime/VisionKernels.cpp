// The vision tower's kernels, compiled once per instruction set by Highway and picked at run time.
#undef HWY_TARGET_INCLUDE
// foreach_target.h re-includes the file named here once per instruction set Highway targets.
// Everything between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is therefore compiled several
// times, each copy in its own HWY_NAMESPACE.
#define HWY_TARGET_INCLUDE "runtime/VisionKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "runtime/Bfloat16-inl.h"
#include "runtime/RowMaximum-inl.h"

#include "runtime/Half.h"
#include "runtime/Kernels.h"
#include "runtime/OneDnn.h"
#include "runtime/ProductPlan.h"
#include "runtime/Scratch.h"
#include "runtime/ThreadPool.h"
#include "runtime/VisionKernels.h"

#include <cblas.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <vector>

HWY_BEFORE_NAMESPACE();
namespace glintra::runtime::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Mean and 1 / standard deviation of one row, the common first half of both layer norms.
struct RowStatistics {
    // inverse is 1/√(variance + eps), where variance is the population variance (divided by n).
    float mean;
    float inverse;
};

// Two passes, the mean first and then squared deviations from it, rather than sums of x and x²,
// which lose precision when the mean is large. Each pass runs whole vectors, reduces the lanes,
// then adds the scalar tail.
RowStatistics RowStatisticsImpl(const float* x, float eps, int64_t n)
{
    const hn::ScalableTag<float> d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    auto sum = hn::Zero(d);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        sum = hn::Add(sum, hn::LoadU(d, x + i));
    float total = hn::GetLane(hn::SumOfLanes(d, sum));
    for (; i < n; ++i)
        total += x[i];
    const float mean = total / static_cast<float>(n);

    const auto vmean = hn::Set(d, mean);
    auto squares = hn::Zero(d);
    i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto centred = hn::Sub(hn::LoadU(d, x + i), vmean);
        squares = hn::MulAdd(centred, centred, squares);
    }
    float variance = hn::GetLane(hn::SumOfLanes(d, squares));
    for (; i < n; ++i)
        variance += (x[i] - mean) * (x[i] - mean);
    return { mean, 1.0f / std::sqrt(variance / static_cast<float>(n) + eps) };
}

void LayerNormImpl(const float* x, const float* weight, const float* bias, float eps, int64_t n, float* y)
{
    const hn::ScalableTag<float> d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    // y = (x − mean)·inverse·weight + bias. The vector loop does the last two steps in one fused
    // multiply-add.
    const auto [mean, inverse] = RowStatisticsImpl(x, eps, n);
    const auto vmean = hn::Set(d, mean);
    const auto vinverse = hn::Set(d, inverse);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto normal = hn::Mul(hn::Sub(hn::LoadU(d, x + i), vmean), vinverse);
        hn::StoreU(hn::MulAdd(normal, hn::LoadU(d, weight + i), hn::LoadU(d, bias + i)), d, y + i);
    }
    for (; i < n; ++i)
        y[i] = (x[i] - mean) * inverse * weight[i] + bias[i];
}

// Softmax of one row of attention scores. Exponents below kLowestExponent are clamped so no
// result is a denormal (which the CPU handles hundreds of times slower); e^-80 is already
// far below what a float sum of normal weights can notice.
constexpr float kLowestExponent = -80.0f;

// e^x for kLowestExponent ≤ x ≤ 0: 2^n · 2^f with a degree-5 series for 2^f, f in [-½, ½]
// (relative error about 2e-6, far below the rounding of any product's operands), in about half
// the instructions of the general Exp.
template <class D> HWY_INLINE hn::Vec<D> ExpNonPositive(D d, hn::Vec<D> x)
{
    const hn::RebindToSigned<D> di;
    // t = x·log2 e, so e^x = 2^t. n is t rounded, and f = t − n lies in [−½, ½].
    const auto t = hn::Mul(x, hn::Set(d, 1.44269504088896341f));
    const auto n = hn::Round(t);
    const auto f = hn::Sub(t, n);
    auto p = hn::Set(d, 1.3333558e-3f);
    p = hn::MulAdd(p, f, hn::Set(d, 9.6181291e-3f));
    p = hn::MulAdd(p, f, hn::Set(d, 5.5504109e-2f));
    p = hn::MulAdd(p, f, hn::Set(d, 0.24022651f));
    p = hn::MulAdd(p, f, hn::Set(d, 0.69314718f));
    p = hn::MulAdd(p, f, hn::Set(d, 1.0f));
    // Adding n << 23 to the float's bits adds n to its exponent field, which multiplies p by 2^n
    // without a float product. With x ≥ −80, t ≥ −115.4, and p near 1 has biased exponent 126 or
    // 127. The result keeps an exponent of at least 11, so it is still a normal float.
    return hn::BitCast(d, hn::Add(hn::BitCast(di, p), hn::ShiftLeft<23>(hn::ConvertTo(di, n))));
}

// 0.5·x·(1 + tanh(u)) is x·sigmoid(2u), written with e = e^(−2|u|) ≤ 1 so that only the fast
// exponent of non-positive values is needed: x / (1 + e) for u ≥ 0, x·e / (1 + e) below.
void GeluTanhImpl(float* x, int64_t n)
{
    const hn::ScalableTag<float> d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto one = hn::Set(d, 1.0f);
    const auto twiceRoot = hn::Set(d, -2.0f * 0.7978845608028654f); // −2·√(2/π)
    const auto cubic = hn::Set(d, 0.044715f);
    const auto lowest = hn::Set(d, kLowestExponent);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto v = hn::LoadU(d, x + i);
        // inner = v + 0.044715·v³. Abs keeps the exponent non-positive, and the clamp at −80 keeps
        // ExpNonPositive in its range. For v = 1, inner = 1.0447, e = e^(−1.667) ≈ 0.189, and the
        // result is 1/1.189 ≈ 0.841. For v = 0, e = 1 and the result is 0/2 = 0.
        const auto inner = hn::MulAdd(hn::Mul(cubic, v), hn::Mul(v, v), v); // u / √(2/π)
        const auto e = ExpNonPositive(d, hn::Max(hn::Mul(twiceRoot, hn::Abs(inner)), lowest));
        const auto numerator = hn::IfThenElse(hn::Lt(inner, hn::Zero(d)), hn::Mul(v, e), v);
        hn::StoreU(hn::Div(numerator, hn::Add(one, e)), d, x + i);
    }
    // The tail uses the plain tanh formula, so the last n mod lanes values can differ from vector
    // results in their last bits.
    for (; i < n; ++i) {
        const float v = x[i];
        x[i] = 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
    }
}

// The layer norm straight into the bfloat16 operand of the next product.
void LayerNormBf16Impl(const float* x, const float* weight, const float* bias, float eps, int64_t n, uint16_t* y)
{
    // Same arithmetic as LayerNormImpl; only the store differs, so the float result never goes to
    // memory.
    const hn::ScalableTag<float> d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto [mean, inverse] = RowStatisticsImpl(x, eps, n);
    const auto vmean = hn::Set(d, mean);
    const auto vinverse = hn::Set(d, inverse);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto normal = hn::Mul(hn::Sub(hn::LoadU(d, x + i), vmean), vinverse);
        StoreBfloat16(d, hn::MulAdd(normal, hn::LoadU(d, weight + i), hn::LoadU(d, bias + i)), y + i);
    }
    for (; i < n; ++i)
        y[i] = floatToBfloat16((x[i] - mean) * inverse * weight[i] + bias[i]);
}

// e^(scale · (x − max x)) of one row of raw scores, in place; returns their sum.
float ExponentiateRow(float* x, int64_t n, float scale)
{
    const hn::ScalableTag<float> d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    // Subtracting the row maximum makes every exponent ≤ 0 for a positive scale, which is the
    // range ExpNonPositive needs. The largest term becomes exactly e^0 = 1, so the returned sum is
    // at least 1.
    const float maximum = RowMaximum(x, n);
    const auto vscale = hn::Set(d, scale);
    const auto shift = hn::Set(d, maximum);
    const auto lowest = hn::Set(d, kLowestExponent);
    auto vsum = hn::Zero(d);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto e = ExpNonPositive(d, hn::Max(hn::Mul(hn::Sub(hn::LoadU(d, x + i), shift), vscale), lowest));
        hn::StoreU(e, d, x + i);
        vsum = hn::Add(vsum, e);
    }
    float sum = hn::GetLane(hn::SumOfLanes(d, vsum));
    // Tail values use std::exp under the same clamp and are also written back in place.
    for (; i < n; ++i)
        sum += x[i] = std::exp(std::max((x[i] - maximum) * scale, kLowestExponent));
    return sum;
}

// softmax(scale · x) of one row of raw scores, written to out as float32 (in place is fine) or
// bfloat16; x is overwritten.
template <typename Out> void ScaledSoftmax(float* x, int64_t n, float scale, Out* out)
{
    const hn::ScalableTag<float> d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    // One division for the whole row; every weight is then a product with the inverse sum. out[i]
    // is written only after x[i] at the same index is read, which is why in-place use works.
    const float inverse = 1.0f / ExponentiateRow(x, n, scale);
    const auto vinverse = hn::Set(d, inverse);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto weight = hn::Mul(hn::LoadU(d, x + i), vinverse);
        if constexpr (std::is_same_v<Out, float>)
            hn::StoreU(weight, d, out + i);
        else
            StoreBfloat16(d, weight, out + i);
    }
    for (; i < n; ++i) {
        if constexpr (std::is_same_v<Out, float>)
            out[i] = x[i] * inverse;
        else
            out[i] = floatToBfloat16(x[i] * inverse);
    }
}

// The float32 form writes over the scores themselves. The bfloat16 form leaves them as
// exponentials and fills a separate row.
void ScaledSoftmaxRowImpl(float* x, int64_t n, float scale) { ScaledSoftmax(x, n, scale, x); }
void ScaledSoftmaxBf16Impl(float* x, int64_t n, float scale, uint16_t* out) { ScaledSoftmax(x, n, scale, out); }

// The softmax of one row of int32 scores as bytes: the scores are scale · keyScales[j] ·
// (acc[j] − zero · keySums[j]); their exponentials (at most 1, the largest exactly 1) go out in
// steps of 1/255, so the weights are out · 1 / (255 · sum) with no division per value. Two passes
// over a row that stays in the cache: the scores and their maximum, then exponentials and bytes.
float ScoresToBytesImpl(const int32_t* acc, int64_t n, int32_t zero, float scale, const float* keyScales,
    const int32_t* keySums, float* scores, uint8_t* out)
{
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const hn::Rebind<uint8_t, decltype(d)> d8;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto vzero = hn::Set(di, zero);
    auto vmax = hn::Set(d, -INFINITY);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        // acc − zero·keySums removes the zero-point term of the quantised product, and
        // keyScales[j] brings each key back to float scale. scale is applied only inside the
        // exponent.
        const auto centred = hn::Sub(hn::LoadU(di, acc + i), hn::Mul(vzero, hn::LoadU(di, keySums + i)));
        const auto score = hn::Mul(hn::ConvertTo(d, centred), hn::LoadU(d, keyScales + i));
        hn::StoreU(score, d, scores + i);
        vmax = hn::Max(vmax, score);
    }
    float maximum = hn::GetLane(hn::MaxOfLanes(d, vmax));
    for (; i < n; ++i) {
        scores[i] = static_cast<float>(acc[i] - zero * keySums[i]) * keyScales[i];
        maximum = std::max(maximum, scores[i]);
    }

    const auto vscale = hn::Set(d, scale), shift = hn::Set(d, maximum), lowest = hn::Set(d, kLowestExponent);
    const auto steps = hn::Set(d, 255.0f);
    auto vsum = hn::Zero(d);
    for (i = 0; i + lanes <= n; i += lanes) {
        const auto e = ExpNonPositive(d, hn::Max(hn::Mul(hn::Sub(hn::LoadU(d, scores + i), shift), vscale), lowest));
        vsum = hn::Add(vsum, e);
        // NearestInt then DemoteTo packs e·255 into a byte. The maximum score gives e = 1 and byte
        // 255; e = 0.002 rounds to 1, and anything below 1/510 rounds to 0.
        hn::StoreU(hn::DemoteTo(d8, hn::NearestInt(hn::Mul(e, steps))), d8, out + i);
    }
    float sum = hn::GetLane(hn::SumOfLanes(d, vsum));
    for (; i < n; ++i) {
        const float e = std::exp(std::max((scores[i] - maximum) * scale, kLowestExponent));
        sum += e;
        out[i] = static_cast<uint8_t>(std::nearbyint(e * 255.0f));
    }
    // The returned factor turns bytes into weights. Two equal scores give bytes 255 and 255, sum 2
    // and factor 1/510, so each weight is 0.5. The sum uses the unrounded exponentials, so the
    // byte weights need not total exactly 1.
    return 1.0f / (255.0f * sum);
}

} // namespace glintra::runtime::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace glintra::runtime {

// Each HWY_EXPORT builds a table of one function's per-target versions. HWY_DYNAMIC_DISPATCH below
// calls the best version the running CPU supports.
HWY_EXPORT(LayerNormImpl);
HWY_EXPORT(GeluTanhImpl);
HWY_EXPORT(ScaledSoftmaxRowImpl);
HWY_EXPORT(ToBfloat16);
HWY_EXPORT(LayerNormBf16Impl);
HWY_EXPORT(ScaledSoftmaxBf16Impl);
HWY_EXPORT(ScoresToBytesImpl);

namespace kernels {

namespace {

// Queries per attention work item: enough work per BLAS call, and enough items to keep
// every thread busy with 12 or 16 heads.
constexpr int64_t kQueryBlock = 128;
// From a tile's worth of tokens on, the two products of attention run in bfloat16 on oneDNN
// where the machine has units for it, as the shared linear products do.
constexpr int64_t kBfloat16Tokens = 256;

// y[m, n] (rows yStride apart) = epilogue(x · W) on this thread alone, operands in bfloat16.
void threadProduct(onednn::Product product, const uint16_t* x, const uint16_t* w, void* y, int64_t yStride,
    const ProductOptions& options)
{
    // product is taken by value, so setting output type, bias, GELU and accumulation here changes
    // only this call's copy.
    product.y = options.bfloat16Output ? onednn::Type::bf16 : onednn::Type::f32;
    product.bias = options.bias;
    product.gelu = options.gelu;
    product.accumulate = options.accumulate;
    onednn::runBlock(product, x, w, y, yStride);
}

// y[m, n] (rows yStride apart) = x[m, k] · Wᵀ, W [n, k] row-major, on this thread alone.
void threadMatmulBf16(const uint16_t* x, int64_t m, int64_t k, const uint16_t* w, int64_t n, float* y, int64_t yStride)
{
    // byRows with bf16 inputs, float32 output and default options: plain x·Wᵀ that overwrites y,
    // with no bias or activation.
    threadProduct(onednn::Product::byRows(m, k, n, onednn::Type::bf16, onednn::Type::bf16, onednn::Type::f32), x, w, y,
        yStride, {});
}

// Per head, contiguous bfloat16 copies: queries (already scaled) and keys [tokens, headDim],
// values transposed [headDim, tokens], so both products read plain row-major operands.
struct HeadOperands {
    std::vector<uint16_t> queries, keys, valuesTransposed;
};

void attentionOfFloatsBf16(const float* q, const float* k, const float* v, int64_t tokens, int64_t heads,
    int64_t headDim, int64_t stride, float* out, int64_t outStride, ThreadPool& pool)
{
    // thread_local: the calling thread keeps these buffers between calls and resizes them to
    // tokens·heads·headDim each time. Pool workers reach them only through the raw pointers below,
    // for the length of this call.
    thread_local HeadOperands operands;
    const size_t size = static_cast<size_t>(tokens * heads * headDim);
    operands.queries.resize(size);
    operands.keys.resize(size);
    operands.valuesTransposed.resize(size);
    uint16_t* queries = operands.queries.data();
    uint16_t* keys = operands.keys.data();
    uint16_t* valuesTransposed = operands.valuesTransposed.data();
    // The 1/√headDim scale is folded into the queries before rounding to bfloat16, so the softmax
    // below runs with scale 1.
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    pool.parallelFor(tokens, [&](int64_t first, int64_t last) {
        for (int64_t t = first; t < last; ++t)
            for (int64_t h = 0; h < heads; ++h)
                for (int64_t c = 0; c < headDim; ++c) {
                    const int64_t from = t * stride + h * headDim + c;
                    // Queries and keys go to a [heads, tokens, headDim] layout, so each head's
                    // block is one dense operand.
                    queries[(h * tokens + t) * headDim + c] = floatToBfloat16(q[from] * scale);
                    keys[(h * tokens + t) * headDim + c] = floatToBfloat16(k[from]);
                }
    });
    pool.parallelFor(heads * headDim, [&](int64_t first, int64_t last) {
        for (int64_t row = first; row < last; ++row) {
            // (row / headDim)·headDim + row % headDim is row itself. This reads column row of the
            // values, stride floats apart, into one row of valuesTransposed.
            const float* column = v + (row / headDim) * headDim + row % headDim;
            uint16_t* target = valuesTransposed + row * tokens;
            for (int64_t t = 0; t < tokens; ++t)
                target[t] = floatToBfloat16(column[t * stride]);
        }
    });

    // Work items are (head, block of up to 128 queries). With tokens = 300 there are 3 blocks
    // holding 128, 128 and 44 queries, and 12 heads make 36 items.
    const int64_t blocks = (tokens + kQueryBlock - 1) / kQueryBlock;
    pool.parallelFor(heads * blocks, [&](int64_t first, int64_t last) {
        for (int64_t item = first; item < last; ++item) {
            const int64_t head = item / blocks;
            const int64_t query = (item % blocks) * kQueryBlock;
            const int64_t count = std::min(kQueryBlock, tokens - query);
            Scratch::Lease<float> scores(Scratch::attentionScores, static_cast<size_t>(count * tokens));
            Scratch::Lease<uint16_t> weights(Scratch::attentionWeights, static_cast<size_t>(count * tokens));
            // scores = this block's queries · the head's keysᵀ, giving [count, tokens]. The keys
            // block serves as W [n = tokens, k = headDim].
            threadMatmulBf16(queries + (head * tokens + query) * headDim, count, headDim,
                keys + head * tokens * headDim, tokens, scores, tokens);
            for (int64_t row = 0; row < count; ++row) {
                const int64_t at = row * tokens;
                HWY_DYNAMIC_DISPATCH(ScaledSoftmaxBf16Impl)(scores + at, tokens, 1.0f, weights + at);
            }
            // valuesTransposed is W [headDim, tokens], so x·Wᵀ gives weights·V as [count,
            // headDim]. It is written at the block's rows and the head's columns of out.
            threadMatmulBf16(weights, count, tokens, valuesTransposed + head * headDim * tokens, headDim,
                out + query * outStride + head * headDim, outStride);
        }
    });
}

} // namespace

void layerNorm(const float* x, const float* weight, const float* bias, float eps, int64_t n, float* y)
{
    HWY_DYNAMIC_DISPATCH(LayerNormImpl)(x, weight, bias, eps, n, y);
}

void geluTanh(float* x, int64_t n) { HWY_DYNAMIC_DISPATCH(GeluTanhImpl)(x, n); }

void attention(const float* q, const float* k, const float* v, int64_t tokens, int64_t heads, int64_t headDim,
    int64_t stride, float* out, int64_t outStride, ThreadPool& pool)
{
    // Below kBfloat16Tokens, or where oneDNN's path is not bfloat16, the float32 BLAS path below
    // runs instead, with no rounding of operands.
    if (tokens >= kBfloat16Tokens && onednn::productPath() == onednn::ProductPath::bfloat16) {
        attentionOfFloatsBf16(q, k, v, tokens, heads, headDim, stride, out, outStride, pool);
        return;
    }
    const int64_t blocks = (tokens + kQueryBlock - 1) / kQueryBlock;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    // q, k and v rows are stride floats apart and are passed to BLAS directly as the leading
    // dimension. Each head is a headDim-wide column band starting at head·headDim.
    const int ld = static_cast<int>(stride);
    pool.parallelFor(heads * blocks, [&](int64_t first, int64_t last) {
        for (int64_t item = first; item < last; ++item) {
            const int64_t head = item / blocks;
            const int64_t query = (item % blocks) * kQueryBlock;
            const int64_t count = std::min(kQueryBlock, tokens - query);
            const int64_t column = head * headDim;
            useSingleThreadedBlas();
            Scratch::Lease<float> scores(Scratch::attentionScores, static_cast<size_t>(count * tokens));
            // Scores = Q_block · Kᵀ, unscaled (alpha 1). The 1/√headDim scale goes to the softmax,
            // which multiplies before exponentiating.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(count), static_cast<int>(tokens),
                static_cast<int>(headDim), 1.0f, q + query * stride + column, ld, k + column, ld, 0.0f, scores,
                static_cast<int>(tokens));
            for (int64_t row = 0; row < count; ++row)
                HWY_DYNAMIC_DISPATCH(ScaledSoftmaxRowImpl)(scores + row * tokens, tokens, scale);
            // The float32 weights, now in place of the scores, times V. The result goes to the
            // block's rows and the head's columns of out, rows outStride apart.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(count), static_cast<int>(headDim),
                static_cast<int>(tokens), 1.0f, scores, static_cast<int>(tokens), v + column, ld, 0.0f,
                out + query * outStride + column, static_cast<int>(outStride));
        }
    });
}

float scoresToBytes(const int32_t* acc, int64_t n, int32_t zero, float scale, const float* keyScales,
    const int32_t* keySums, float* scores, uint8_t* out)
{
    return HWY_DYNAMIC_DISPATCH(ScoresToBytesImpl)(acc, n, zero, scale, keyScales, keySums, scores, out);
}

bool bfloat16Products() { return onednn::bf16Available(); }

void toBfloat16(const float* x, int64_t n, uint16_t* out) { HWY_DYNAMIC_DISPATCH(ToBfloat16)(x, n, out); }

void layerNormToBfloat16(const float* x, const float* weight, const float* bias, float eps, int64_t n, uint16_t* y)
{
    HWY_DYNAMIC_DISPATCH(LayerNormBf16Impl)(x, weight, bias, eps, n, y);
}

void matmulBf16(const uint16_t* x, int64_t m, int64_t k, const uint16_t* w, int64_t n, void* y,
    const ProductOptions& options, ThreadPool& pool)
{
    // Nothing to do for an empty product, and OutputBlocks is only built for positive sizes.
    if (m <= 0 || n <= 0) return;
    const plan::OutputBlocks blocks(m, n);
    const size_t valueSize = options.bfloat16Output ? sizeof(uint16_t) : sizeof(float);
    pool.parallelFor(blocks.items(), [&](int64_t first, int64_t last) {
        for (int64_t item = first; item < last; ++item) {
            const auto [row, column, rows, columns] = blocks[item];
            ProductOptions block = options;
            // A block covers columns [column, column + columns). The bias pointer moves with them,
            // and W rows start at column since W is [n, k]. The output starts at byte offset
            // (row·n + column)·valueSize, with rows n values apart.
            if (block.bias) block.bias += column;
            threadProduct(
                onednn::Product::byRows(rows, k, columns, onednn::Type::bf16, onednn::Type::bf16, onednn::Type::f32),
                x + row * k, w + column * k,
                static_cast<std::byte*>(y) + static_cast<size_t>(row * n + column) * valueSize, n, block);
        }
    });
}

void attentionBf16(const uint16_t* qkv, int64_t sequences, int64_t tokens, int64_t heads, int64_t headDim,
    uint16_t* out, uint16_t* workspace, ThreadPool& pool)
{
    // Each qkv row holds queries, keys and values side by side, each heads·headDim wide, so a row
    // is 3·width values. rows = sequences·tokens.
    const int64_t width = heads * headDim, stride = 3 * width;
    const int64_t rows = sequences * tokens;
    // Every head's queries, keys and values as dense [tokens, headDim] blocks: oneDNN takes its
    // AMX kernels only for dense operands and outputs.
    const auto block = [=](int64_t part, int64_t sequence, int64_t head) {
        // workspace layout is [3, sequences, heads, tokens, headDim], so it must hold 3·rows·width
        // values.
        return workspace + ((part * sequences + sequence) * heads + head) * tokens * headDim;
    };
    pool.parallelFor(rows, [&](int64_t first, int64_t last) {
        // Each row copies its three parts, head by head, into row % tokens of that sequence's head
        // blocks. headDim·2 bytes is one head's bfloat16 slice.
        for (int64_t row = first; row < last; ++row)
            for (int64_t part = 0; part < 3; ++part)
                for (int64_t head = 0; head < heads; ++head)
                    std::memcpy(block(part, row / tokens, head) + row % tokens * headDim,
                        qkv + row * stride + part * width + head * headDim, static_cast<size_t>(headDim) * 2);
    });

    const int64_t blocks = (tokens + kQueryBlock - 1) / kQueryBlock;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    ProductOptions bfloat16Out;
    bfloat16Out.bfloat16Output = true;
    pool.parallelFor(sequences * heads * blocks, [&](int64_t first, int64_t last) {
        for (int64_t item = first; item < last; ++item) {
            // Items decode as (sequence, head, query block). With heads = 16 and blocks = 2, item
            // 37 gives sequence 37 / 32 = 1, head 18 % 16 = 2 and query 1·128 = 128.
            const int64_t sequence = item / (heads * blocks), head = item / blocks % heads;
            const int64_t query = item % blocks * kQueryBlock;
            const int64_t count = std::min(kQueryBlock, tokens - query);
            Scratch::Lease<float> scores(Scratch::attentionScores, static_cast<size_t>(count * tokens));
            Scratch::Lease<uint16_t> weights(Scratch::attentionWeights, static_cast<size_t>(count * tokens));
            threadMatmulBf16(block(0, sequence, head) + query * headDim, count, headDim, block(1, sequence, head),
                tokens, scores, tokens);
            // Unlike attentionOfFloatsBf16, the queries here are not prescaled, so the softmax
            // applies scale.
            for (int64_t row = 0; row < count; ++row)
                HWY_DYNAMIC_DISPATCH(ScaledSoftmaxBf16Impl)
            (scores + row * tokens, tokens, scale, weights + row * tokens);
            // The values block is used as stored, [tokens, headDim], not transposed, through
            // byColumns. The bfloat16 output goes into out's [rows, width] layout at the block's
            // rows and the head's columns.
            threadProduct(onednn::Product::byColumns(
                              count, tokens, headDim, onednn::Type::bf16, onednn::Type::bf16, onednn::Type::bf16),
                weights, block(2, sequence, head), out + (sequence * tokens + query) * width + head * headDim, width,
                bfloat16Out);
        }
    });
}

} // namespace kernels

namespace reference {

// The reference kernels compute the same formulas in double with plain loops, without vectors,
// threads or exponent clamping.
void layerNorm(const float* x, const float* weight, const float* bias, float eps, int64_t n, float* y)
{
    double mean = 0;
    for (int64_t i = 0; i < n; ++i)
        mean += x[i];
    mean /= static_cast<double>(n);
    double variance = 0;
    for (int64_t i = 0; i < n; ++i)
        variance += (x[i] - mean) * (x[i] - mean);
    variance /= static_cast<double>(n);
    const double inverse = 1.0 / std::sqrt(variance + eps);
    for (int64_t i = 0; i < n; ++i)
        y[i] = static_cast<float>((x[i] - mean) * inverse * weight[i] + bias[i]);
}

void geluTanh(float* x, int64_t n)
{
    const double root = std::sqrt(2.0 / M_PI);
    for (int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        x[i] = static_cast<float>(0.5 * v * (1.0 + std::tanh(root * (v + 0.044715 * v * v * v))));
    }
}

// Here out shares stride with q, k and v, with no separate outStride. scores holds one query's row
// at a time, and the weighted sum is divided by the exponential sum at the end.
void attention(const float* q, const float* k, const float* v, int64_t tokens, int64_t heads, int64_t headDim,
    int64_t stride, float* out)
{
    const double scale = 1.0 / std::sqrt(static_cast<double>(headDim));
    std::vector<double> scores(static_cast<size_t>(tokens));
    for (int64_t head = 0; head < heads; ++head) {
        const int64_t column = head * headDim;
        for (int64_t i = 0; i < tokens; ++i) {
            double largest = -INFINITY;
            for (int64_t j = 0; j < tokens; ++j) {
                double dot = 0;
                for (int64_t c = 0; c < headDim; ++c)
                    dot += q[i * stride + column + c] * k[j * stride + column + c];
                scores[j] = dot * scale;
                largest = std::max(largest, scores[j]);
            }
            double sum = 0;
            for (int64_t j = 0; j < tokens; ++j)
                sum += scores[j] = std::exp(scores[j] - largest);
            for (int64_t c = 0; c < headDim; ++c) {
                double value = 0;
                for (int64_t j = 0; j < tokens; ++j)
                    value += scores[j] * v[j * stride + column + c];
                out[i * stride + column + c] = static_cast<float>(value / sum);
            }
        }
    }
}

void matmulBf16(const uint16_t* x, int64_t m, int64_t k, const uint16_t* w, int64_t n, void* y,
    const kernels::ProductOptions& options)
{
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) {
            // Bias starts the sum and this namespace's double GELU follows. The value is then
            // rounded to bfloat16 or stored as float; accumulate applies only to float output.
            double sum = options.bias ? options.bias[j] : 0.0;
            for (int64_t c = 0; c < k; ++c)
                sum += static_cast<double>(bfloat16ToFloat(x[i * k + c])) * bfloat16ToFloat(w[j * k + c]);
            float value = static_cast<float>(sum);
            if (options.gelu) geluTanh(&value, 1);
            if (options.bfloat16Output) {
                static_cast<uint16_t*>(y)[i * n + j] = floatToBfloat16(value);
            } else {
                float* target = static_cast<float*>(y) + i * n + j;
                *target = options.accumulate ? *target + value : value;
            }
        }
}

} // namespace reference

// image is [size, size, channels], channels last. out is [side², patch, patch, channels], patches
// row by row over the grid. With size 8, patch 4 and 3 channels: side 2, four patches, each copied
// as 4 rows of 12 floats. Pixels past side·patch are skipped when size is not a multiple of patch.
void extractPatches(const float* image, int64_t size, int64_t patch, int64_t channels, float* out)
{
    const int64_t side = size / patch;
    const int64_t rowValues = patch * channels; // one row of a patch is contiguous in the image
    for (int64_t py = 0; py < side; ++py)
        for (int64_t px = 0; px < side; ++px) {
            float* target = out + (py * side + px) * patch * rowValues;
            for (int64_t y = 0; y < patch; ++y)
                std::memcpy(target + y * rowValues, image + ((py * patch + y) * size + px * patch) * channels,
                    static_cast<size_t>(rowValues) * sizeof(float));
        }
}

// x is a side × side grid of tokens with dim values each. Every scale × scale block becomes one
// token of dim·scale² values, its sources in row-major order within the block. With side 4 and
// scale 2, output token 1 (block row 0, column 1) takes source tokens 2, 3, 6 and 7.
void pixelShuffle(const float* x, int64_t side, int64_t dim, int64_t scale, float* out)
{
    const int64_t blocks = side / scale;
    for (int64_t blockRow = 0; blockRow < blocks; ++blockRow)
        for (int64_t blockCol = 0; blockCol < blocks; ++blockCol) {
            float* token = out + (blockRow * blocks + blockCol) * dim * scale * scale;
            for (int64_t j = 0; j < scale; ++j)
                for (int64_t k = 0; k < scale; ++k) {
                    const int64_t source = (blockRow * scale + j) * side + blockCol * scale + k;
                    std::memcpy(
                        token + (j * scale + k) * dim, x + source * dim, static_cast<size_t>(dim) * sizeof(float));
                }
        }
}

} // namespace glintra::runtime
#endif
