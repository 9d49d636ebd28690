// The optimised kernels, compiled once per instruction set by Highway and picked at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "runtime/Kernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/aligned_allocator.h>
#include <hwy/cache_control.h>
#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "runtime/Bfloat16-inl.h"
#include "runtime/RowMaximum-inl.h"

#include "runtime/Half.h"
#include "runtime/Int8Kernels.h"
#include "runtime/Kernels.h"
#include "runtime/OneDnn.h"
#include "runtime/ProductPlan.h"
#include "runtime/Products.h"
#include "runtime/Scratch.h"
#include "runtime/ThreadPool.h"
#include "runtime/Weights.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace glintra::runtime::kernels {
void useSingleThreadedBlas();
} // namespace glintra::runtime::kernels

#ifndef GLINTRA_KERNELS_SHARED
#define GLINTRA_KERNELS_SHARED
namespace glintra::runtime {

// Several matrices on one input run as one loop over all their rows, stacked. These give the
// stack's height and, for a share [first, last) of it, each matrix's part: rows(k, begin, end).
// Rows per share of a parallel loop over weight rows: whole passes of four rows, and a share's
// outputs fill whole cache lines, so no two threads write one line.
constexpr int64_t kRowGrain = 16;

inline int64_t stackedRows(const MatrixView* const* matrices, int64_t count)
{
    int64_t total = 0;
    for (int64_t k = 0; k < count; ++k)
        total += matrices[k]->rows;
    return total;
}

template <typename Rows>
void forEachPart(const MatrixView* const* matrices, int64_t count, int64_t first, int64_t last, const Rows& rows)
{
    int64_t offset = 0;
    for (int64_t k = 0; k < count && offset < last; offset += matrices[k]->rows, ++k) {
        const int64_t begin = std::max(first, offset) - offset;
        const int64_t end = std::min(last, offset + matrices[k]->rows) - offset;
        if (begin < end) rows(k, begin, end);
    }
}

} // namespace glintra::runtime
#endif

HWY_BEFORE_NAMESPACE();
namespace glintra::runtime::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using FloatTag = hn::ScalableTag<float>;
// How far ahead of the current block the weight stream is prefetched (2 KiB).
constexpr int64_t kPrefetchWords = 512;
constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(float);

float DotImpl(const float* a, const float* b, int64_t n)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    auto sum0 = hn::Zero(d);
    auto sum1 = hn::Zero(d);
    int64_t i = 0;
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
        sum0 = hn::MulAdd(hn::LoadU(d, a + i), hn::LoadU(d, b + i), sum0);
        sum1 = hn::MulAdd(hn::LoadU(d, a + i + lanes), hn::LoadU(d, b + i + lanes), sum1);
    }
    for (; i + lanes <= n; i += lanes)
        sum0 = hn::MulAdd(hn::LoadU(d, a + i), hn::LoadU(d, b + i), sum0);
    float sum = hn::GetLane(hn::SumOfLanes(d, hn::Add(sum0, sum1)));
    for (; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

void AxpyImpl(float a, const float* x, float* y, int64_t n)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto va = hn::Set(d, a);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(hn::MulAdd(va, hn::LoadU(d, x + i), hn::LoadU(d, y + i)), d, y + i);
    for (; i < n; ++i)
        y[i] += a * x[i];
}

void ScaleImpl(float* x, float factor, int64_t n)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto vf = hn::Set(d, factor);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(hn::Mul(hn::LoadU(d, x + i), vf), d, x + i);
    for (; i < n; ++i)
        x[i] *= factor;
}

void AddImpl(const float* a, const float* b, int64_t n, float* out)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(hn::Add(hn::LoadU(d, a + i), hn::LoadU(d, b + i)), d, out + i);
    for (; i < n; ++i)
        out[i] = a[i] + b[i];
}

void RmsNormImpl(const float* x, const float* weight, float eps, int64_t n, float* y)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const float inverse = 1.0f / std::sqrt(DotImpl(x, x, n) / static_cast<float>(n) + eps);
    const auto vi = hn::Set(d, inverse);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(hn::Mul(hn::LoadU(d, weight + i), hn::Mul(hn::LoadU(d, x + i), vi)), d, y + i);
    for (; i < n; ++i)
        y[i] = weight[i] * (x[i] * inverse);
}

// x[i] = exp(x[i] - maximum) in place; returns their sum.
float ExponentiateAndSum(float* x, int64_t n, float maximum)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto vmax = hn::Set(d, maximum);
    auto vsum = hn::Zero(d);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto e = hn::Exp(d, hn::Sub(hn::LoadU(d, x + i), vmax));
        hn::StoreU(e, d, x + i);
        vsum = hn::Add(vsum, e);
    }
    float sum = hn::GetLane(hn::SumOfLanes(d, vsum));
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - maximum);
        sum += x[i];
    }
    return sum;
}

void SoftmaxImpl(float* x, int64_t n)
{
    if (n <= 0) return;
    ScaleImpl(x, 1.0f / ExponentiateAndSum(x, n, RowMaximum(x, n)), n);
}

void SiluMultiplyImpl(const float* gate, const float* up, int64_t n, float* out)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto one = hn::Set(d, 1.0f);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto g = hn::LoadU(d, gate + i);
        const auto sigmoid = hn::Div(one, hn::Add(one, hn::Exp(d, hn::Neg(g))));
        hn::StoreU(hn::Mul(hn::Mul(g, sigmoid), hn::LoadU(d, up + i)), d, out + i);
    }
    for (; i < n; ++i)
        out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

// Loads `lanes` float16/bfloat16/float32 values as float32.
template <class D> HWY_INLINE hn::Vec<D> LoadAsFloat(D d, TensorType type, const std::byte* p)
{
    if (type == TensorType::f16) {
        const hn::Rebind<hwy::float16_t, D> dh;
        return hn::PromoteTo(d, hn::LoadU(dh, reinterpret_cast<const hwy::float16_t*>(p)));
    }
    if (type == TensorType::bf16) {
        const hn::Rebind<hwy::bfloat16_t, D> db;
        return hn::PromoteTo(d, hn::LoadU(db, reinterpret_cast<const hwy::bfloat16_t*>(p)));
    }
    return hn::LoadU(d, reinterpret_cast<const float*>(p));
}

// Float weights: y[i, r] = Σ W[r, c]·x[i, c] for up to four inputs at once.
template <int M> void FloatRows(const MatrixView& w, const float* x, float* y, int64_t first, int64_t last)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const size_t elementSize = byteSize(w.type);
    const int64_t cols = w.cols;
    for (int64_t r = first; r < last; ++r) {
        const std::byte* row = w.data + static_cast<size_t>(r * cols) * elementSize;
        hn::Vec<FloatTag> sums[M];
        for (int i = 0; i < M; ++i)
            sums[i] = hn::Zero(d);
        int64_t c = 0;
        for (; c + lanes <= cols; c += lanes) {
            const auto wv = LoadAsFloat(d, w.type, row + static_cast<size_t>(c) * elementSize);
            for (int i = 0; i < M; ++i)
                sums[i] = hn::MulAdd(wv, hn::LoadU(d, x + i * cols + c), sums[i]);
        }
        float tail[M] = {};
        if (c < cols) {
            std::vector<float> rest(static_cast<size_t>(cols - c));
            convertToFloat(w.type, row + static_cast<size_t>(c) * elementSize, rest.size(), rest.data());
            for (int i = 0; i < M; ++i)
                for (int64_t k = c; k < cols; ++k)
                    tail[i] += rest[static_cast<size_t>(k - c)] * x[i * cols + k];
        }
        for (int i = 0; i < M; ++i)
            y[i * w.rows + r] = hn::GetLane(hn::SumOfLanes(d, sums[i])) + tail[i];
    }
}

// float16/bfloat16/float32 values to float32, `lanes` at a time.
void ConvertRange(TensorType type, const std::byte* source, int64_t count, float* target)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const size_t elementSize = byteSize(type);
    int64_t i = 0;
    for (; i + lanes <= count; i += lanes)
        hn::StoreU(LoadAsFloat(d, type, source + static_cast<size_t>(i) * elementSize), d, target + i);
    if (i < count)
        convertToFloat(type, source + static_cast<size_t>(i) * elementSize, static_cast<size_t>(count - i), target + i);
}

// The scales and biases of rows [first, first + rowCount) as float32 in this thread's scratch
// buffers (they are contiguous in the file), with `lanes` zeros after them so a last partial
// block may read past the end.
struct GroupParameters {
    Scratch::Lease<float> scales, biases;

    GroupParameters(const MatrixView& w, int64_t first, int64_t rowCount, int64_t lanes)
        : scales(Scratch::groupScales, static_cast<size_t>(rowCount * (w.cols / w.groupSize) + lanes))
        , biases(Scratch::groupBiases, static_cast<size_t>(rowCount * (w.cols / w.groupSize) + lanes))
    {
        const int64_t values = rowCount * (w.cols / w.groupSize);
        const size_t offset = static_cast<size_t>(first * (w.cols / w.groupSize)) * byteSize(w.scaleType);
        ConvertRange(w.scaleType, w.scales + offset, values, scales);
        ConvertRange(w.scaleType, w.biases + offset, values, biases);
        std::fill(scales + values, scales + values + lanes, 0.0f);
        std::fill(biases + values, biases + values + lanes, 0.0f);
    }
};

// Quantized weights. The packed words are used as they lie: lane l of a vector holds word
// w = block·N + l, and element w·perWord + j sits in bits [bits·j, bits·(j+1)) of every lane.
// Masking those bits in place and converting gives q·2^(bits·j) exactly, so the input is
// permuted once to match and scaled by 2^-(bits·j):
// xp[(block·perWord + j)·N + l] = x[(block·N + l)·perWord + j] · 2^-(bits·j).
// The top element is shifted down instead (its bits would read as a negative integer). The
// inner loop is then mask, convert, multiply-add. Per-group scales multiply the per-lane
// partial sums; the group biases meet the sums of x over each group (groupSums) once per row,
// outside the inner loop.
template <int kBits, int M>
void QuantizedRows(const MatrixView& w, const float* xp, const float* groupSums, float* y, int64_t first, int64_t last)
{
    const FloatTag d;
    const hn::RebindToUnsigned<FloatTag> du;
    const hn::RebindToSigned<FloatTag> di;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    constexpr int perWord = 32 / kBits;
    const int64_t wordsPerRow = w.cols / perWord;
    const int64_t groups = w.cols / w.groupSize;
    const int64_t wordsPerGroup = w.groupSize / perWord;
    const int64_t blocks = (wordsPerRow + lanes - 1) / lanes;
    const int64_t fullBlocks = wordsPerRow / lanes;
    const int64_t permutedSize = blocks * perWord * lanes;

    const GroupParameters parameters(w, first, last - first, lanes);
    const float* scales = parameters.scales;
    const float* biases = parameters.biases;

    HWY_ALIGN int32_t laneGroup[kMaxLanes];
    for (int64_t l = 0; l < lanes; ++l)
        laneGroup[l] = static_cast<int32_t>(wordsPerGroup < lanes ? l / wordsPerGroup : 0);
    const auto groupIndex = hn::SetTableIndices(d, laneGroup);
    HWY_ALIGN uint32_t tailWords[kMaxLanes];
    hn::Vec<decltype(du)> masks[perWord];
    for (int j = 0; j < perWord; ++j)
        masks[j] = hn::Set(du, ((1u << kBits) - 1u) << (kBits * j));

    for (int64_t r = first; r < last; ++r) {
        const float* rowScales = scales + (r - first) * groups;
        const float* rowBiases = biases + (r - first) * groups;
        const uint32_t* row = w.words + r * wordsPerRow;
        hn::Vec<FloatTag> sums[M];
        for (int i = 0; i < M; ++i)
            sums[i] = hn::Zero(d);
        for (int64_t block = 0; block < blocks; ++block) {
            hn::Vec<decltype(du)> packed;
            if (block < fullBlocks || r + 1 < w.rows) {
                // A short last block reads on into the next row: those lanes meet zeros in xp.
                packed = hn::LoadU(du, row + block * lanes);
            } else {
                std::fill(tailWords, tailWords + lanes, 0u);
                std::memcpy(tailWords, row + block * lanes,
                    static_cast<size_t>(wordsPerRow - block * lanes) * sizeof(uint32_t));
                packed = hn::Load(du, tailWords);
            }
            hwy::Prefetch(row + block * lanes + kPrefetchWords);
            // One chain per block and input: blocks are independent, so the core overlaps them.
            hn::Vec<FloatTag> partial[M];
            const float* xBlock = xp + block * perWord * lanes;
            {
                const auto q0 = hn::ConvertTo(d, hn::BitCast(di, hn::And(packed, masks[0])));
                for (int i = 0; i < M; ++i)
                    partial[i] = hn::Mul(q0, hn::Load(d, xBlock + i * permutedSize));
            }
#pragma GCC unroll 8
            for (int j = 1; j < perWord; ++j) {
                const auto bits = j + 1 < perWord ? hn::And(packed, masks[j]) : hn::ShiftRight<32 - kBits>(packed);
                const auto q = hn::ConvertTo(d, hn::BitCast(di, bits));
                for (int i = 0; i < M; ++i)
                    partial[i] = hn::MulAdd(q, hn::Load(d, xBlock + i * permutedSize + j * lanes), partial[i]);
            }
            const int64_t group = block * lanes / wordsPerGroup;
            const bool oneGroup = wordsPerGroup >= lanes;
            const auto s = oneGroup ? hn::Set(d, rowScales[group])
                                    : hn::TableLookupLanes(hn::LoadU(d, rowScales + group), groupIndex);
            for (int i = 0; i < M; ++i)
                sums[i] = hn::MulAdd(partial[i], s, sums[i]);
        }
        for (int i = 0; i < M; ++i)
            y[i * w.rows + r]
                = hn::GetLane(hn::SumOfLanes(d, sums[i])) + DotImpl(rowBiases, groupSums + i * groups, groups);
    }
}

// Up to four inputs against the weights, without converting them to float32. Several quantized
// matrices that take the same input (q, k and v; gate and up) go in one parallel loop over all
// their rows, so a decode step waits for the threads fewer times.
void MatmulSmall(const MatrixView* const* matrices, float* const* outputs, int64_t count, const float* x, int64_t m,
    ThreadPool& pool)
{
    const MatrixView& w = *matrices[0];
    if (!w.quantized) {
        for (int64_t k = 0; k < count; ++k) {
            const MatrixView& matrix = *matrices[k];
            float* y = outputs[k];
            pool.parallelFor(
                matrix.rows,
                [&](int64_t first, int64_t last) {
                    switch (m) {
                    case 1:
                        FloatRows<1>(matrix, x, y, first, last);
                        break;
                    case 2:
                        FloatRows<2>(matrix, x, y, first, last);
                        break;
                    case 3:
                        FloatRows<3>(matrix, x, y, first, last);
                        break;
                    default:
                        FloatRows<4>(matrix, x, y, first, last);
                        break;
                    }
                },
                kRowGrain);
        }
        return;
    }
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const int perWord = 32 / w.bits;
    const int64_t wordsPerRow = w.cols / perWord;
    const int64_t blocks = (wordsPerRow + lanes - 1) / lanes;
    const int64_t permutedSize = blocks * perWord * lanes;
    auto permuted = hwy::AllocateAligned<float>(static_cast<size_t>(permutedSize * m));
    float* xp = permuted.get();
    const int64_t groups = w.cols / w.groupSize;
    auto sums = hwy::AllocateAligned<float>(static_cast<size_t>(groups * m));
    float* groupSums = sums.get();
    // Element j of a word is read in place (q·2^(bits·j)) except the top one, which is shifted down.
    std::vector<float> positionScale(static_cast<size_t>(perWord));
    for (int j = 0; j < perWord; ++j)
        positionScale[static_cast<size_t>(j)] = j + 1 < perWord ? std::ldexp(1.0f, -w.bits * j) : 1.0f;
    for (int64_t i = 0; i < m; ++i) {
        const float* xi = x + i * w.cols;
        float* xpi = xp + i * permutedSize;
        for (int64_t block = 0; block < blocks; ++block)
            for (int j = 0; j < perWord; ++j)
                for (int64_t l = 0; l < lanes; ++l) {
                    const int64_t word = block * lanes + l;
                    xpi[(block * perWord + j) * lanes + l]
                        = word < wordsPerRow ? xi[word * perWord + j] * positionScale[static_cast<size_t>(j)] : 0.0f;
                }
        for (int64_t g = 0; g < groups; ++g) {
            float sum = 0;
            for (int64_t c = g * w.groupSize; c < (g + 1) * w.groupSize; ++c)
                sum += xi[c];
            groupSums[i * groups + g] = sum;
        }
    }
    pool.parallelFor(
        stackedRows(matrices, count),
        [&](int64_t first, int64_t last) {
            forEachPart(matrices, count, first, last, [&](int64_t k, int64_t begin, int64_t end) {
                const MatrixView& matrix = *matrices[k];
                float* y = outputs[k];
#define GLINTRA_QUANTIZED_CASE(bits)                                                                                   \
    switch (m) {                                                                                                       \
    case 1:                                                                                                            \
        QuantizedRows<bits, 1>(matrix, xp, groupSums, y, begin, end);                                                  \
        break;                                                                                                         \
    case 2:                                                                                                            \
        QuantizedRows<bits, 2>(matrix, xp, groupSums, y, begin, end);                                                  \
        break;                                                                                                         \
    case 3:                                                                                                            \
        QuantizedRows<bits, 3>(matrix, xp, groupSums, y, begin, end);                                                  \
        break;                                                                                                         \
    default:                                                                                                           \
        QuantizedRows<bits, 4>(matrix, xp, groupSums, y, begin, end);                                                  \
        break;                                                                                                         \
    }
                if (matrix.bits == 4) {
                    GLINTRA_QUANTIZED_CASE(4)
                } else {
                    GLINTRA_QUANTIZED_CASE(8)
                }
#undef GLINTRA_QUANTIZED_CASE
            });
        },
        kRowGrain);
}

// Rows [first, first+count) of a quantized matrix as float32 (or bfloat16) with their columns in the packed
// order (column (block·perWord + j)·N + l holds element (block·N + l)·perWord + j), padded to
// whole blocks: the same masks as above, no shuffling. A product with an input permuted the
// same way equals the product in natural order.
template <int kBits, typename Out = float>
void DequantizePermutedRows(const MatrixView& w, int64_t first, int64_t count, Out* out, int64_t paddedCols)
{
    const FloatTag d;
    const hn::RebindToUnsigned<FloatTag> du;
    const hn::RebindToSigned<FloatTag> di;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    constexpr int perWord = 32 / kBits;
    const int64_t wordsPerRow = w.cols / perWord;
    const int64_t groups = w.cols / w.groupSize;
    const int64_t wordsPerGroup = w.groupSize / perWord;
    const int64_t blocks = (wordsPerRow + lanes - 1) / lanes;
    const int64_t fullBlocks = wordsPerRow / lanes;
    const GroupParameters parameters(w, first, count, lanes);
    const float* scales = parameters.scales;
    const float* biases = parameters.biases;

    HWY_ALIGN int32_t laneGroup[kMaxLanes];
    for (int64_t l = 0; l < lanes; ++l)
        laneGroup[l] = static_cast<int32_t>(wordsPerGroup < lanes ? l / wordsPerGroup : 0);
    const auto groupIndex = hn::SetTableIndices(d, laneGroup);
    HWY_ALIGN uint32_t tailWords[kMaxLanes];
    hn::Vec<decltype(du)> masks[perWord];
    hn::Vec<FloatTag> positionScales[perWord];
    for (int j = 0; j < perWord; ++j) {
        masks[j] = hn::Set(du, ((1u << kBits) - 1u) << (kBits * j));
        positionScales[j] = hn::Set(d, j + 1 < perWord ? std::ldexp(1.0f, -kBits * j) : 1.0f);
    }
    for (int64_t r = first; r < first + count; ++r) {
        const float* rowScales = scales + (r - first) * groups;
        const float* rowBiases = biases + (r - first) * groups;
        const uint32_t* row = w.words + r * wordsPerRow;
        Out* target = out + (r - first) * paddedCols;
        for (int64_t block = 0; block < blocks; ++block) {
            hn::Vec<decltype(du)> packed;
            if (block < fullBlocks || r + 1 < w.rows) {
                packed = hn::LoadU(du, row + block * lanes);
            } else {
                std::fill(tailWords, tailWords + lanes, 0u);
                std::memcpy(tailWords, row + block * lanes,
                    static_cast<size_t>(wordsPerRow - block * lanes) * sizeof(uint32_t));
                packed = hn::Load(du, tailWords);
            }
            const int64_t group = block * lanes / wordsPerGroup;
            const auto scale = wordsPerGroup >= lanes
                ? hn::Set(d, rowScales[group])
                : hn::TableLookupLanes(hn::LoadU(d, rowScales + group), groupIndex);
            const auto bias = wordsPerGroup >= lanes
                ? hn::Set(d, rowBiases[group])
                : hn::TableLookupLanes(hn::LoadU(d, rowBiases + group), groupIndex);
            Out* blockTarget = target + block * perWord * lanes;
            for (int j = 0; j < perWord; ++j) {
                const auto bits = j + 1 < perWord ? hn::And(packed, masks[j]) : hn::ShiftRight<32 - kBits>(packed);
                const auto q = hn::ConvertTo(d, hn::BitCast(di, bits));
                const auto value = hn::MulAdd(q, hn::Mul(scale, positionScales[j]), bias);
                if constexpr (std::is_same_v<Out, float>)
                    hn::StoreU(value, d, blockTarget + j * lanes);
                else
                    StoreBfloat16(d, value, blockTarget + j * lanes);
            }
        }
    }
}

// Quantized weights against many inputs: row blocks converted to float32 in the packed column
// order, multiplied with one-threaded BLAS calls, one per block, on all threads.
void MatmulQuantizedBlas(const MatrixView& w, const float* x, int64_t m, float* y, ThreadPool& pool, int64_t rowBlock)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const int perWord = 32 / w.bits;
    const int64_t wordsPerRow = w.cols / perWord;
    const int64_t blocks = (wordsPerRow + lanes - 1) / lanes;
    const int64_t padded = blocks * perWord * lanes;
    std::vector<float> permuted(static_cast<size_t>(m * padded));
    pool.parallelFor(m, [&](int64_t firstInput, int64_t lastInput) {
        for (int64_t i = firstInput; i < lastInput; ++i)
            for (int64_t block = 0; block < blocks; ++block)
                for (int j = 0; j < perWord; ++j)
                    for (int64_t l = 0; l < lanes; ++l) {
                        const int64_t word = block * lanes + l;
                        permuted[static_cast<size_t>(i * padded + (block * perWord + j) * lanes + l)]
                            = word < wordsPerRow ? x[i * w.cols + word * perWord + j] : 0.0f;
                    }
    });
    pool.parallelFor(
        w.rows,
        [&](int64_t first, int64_t last) {
            kernels::useSingleThreadedBlas();
            for (int64_t r = first; r < last; r += rowBlock) {
                const int64_t count = std::min(rowBlock, last - r);
                Scratch::Lease<float> block(Scratch::floatRows, static_cast<size_t>(count * padded));
                if (w.bits == 4)
                    DequantizePermutedRows<4>(w, r, count, block.get(), padded);
                else
                    DequantizePermutedRows<8>(w, r, count, block.get(), padded);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(count),
                    static_cast<int>(padded), 1.0f, permuted.data(), static_cast<int>(padded), block,
                    static_cast<int>(padded), 0.0f, y + r, static_cast<int>(w.rows));
            }
        },
        kRowGrain);
}

void DequantizeRowsImpl(const MatrixView& w, int64_t first, int64_t count, float* out)
{
    if (!w.quantized) {
        ConvertRange(w.type, w.data + static_cast<size_t>(first * w.cols) * byteSize(w.type), count * w.cols, out);
        return;
    }
    const FloatTag d;
    const hn::RebindToUnsigned<FloatTag> du;
    const hn::RebindToSigned<FloatTag> di;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const int perWord = 32 / w.bits;
    const uint32_t mask = (1u << w.bits) - 1u;
    const int64_t wordsPerRow = w.cols / perWord;
    const int64_t groups = w.cols / w.groupSize;
    // A vector of `lanes` words holds perWord vectors of elements in natural order: lane i of
    // the c-th is element c·lanes + i, in word (c·lanes + i) / perWord at bits·(i % perWord).
    // Whole vectors stay inside one group when the group size is a multiple of the lanes.
    const bool vectors = w.groupSize % lanes == 0 && lanes % perWord == 0;
    HWY_ALIGN int32_t indices[8][kMaxLanes];
    HWY_ALIGN uint32_t shifts[kMaxLanes];
    for (int c = 0; c < perWord; ++c)
        for (int64_t i = 0; i < lanes; ++i)
            indices[c][i] = static_cast<int32_t>((c * lanes + i) / perWord);
    for (int64_t i = 0; i < lanes; ++i)
        shifts[i] = static_cast<uint32_t>(w.bits * (i % perWord));
    const auto shift = hn::Load(du, shifts);
    const auto vmask = hn::Set(du, mask);
    thread_local std::vector<float> scales, biases;
    scales.resize(static_cast<size_t>(groups));
    biases.resize(static_cast<size_t>(groups));
    for (int64_t r = first; r < first + count; ++r) {
        const size_t offset = static_cast<size_t>(r * groups) * byteSize(w.scaleType);
        ConvertRange(w.scaleType, w.scales + offset, groups, scales.data());
        ConvertRange(w.scaleType, w.biases + offset, groups, biases.data());
        const uint32_t* row = w.words + r * wordsPerRow;
        float* target = out + (r - first) * w.cols;
        int64_t word = 0;
        if (vectors) {
            for (; word + lanes <= wordsPerRow; word += lanes) {
                const auto packed = hn::LoadU(du, row + word);
                for (int c = 0; c < perWord; ++c) {
                    const int64_t element = word * perWord + c * lanes;
                    const auto bits = hn::And(
                        hn::Shr(hn::TableLookupLanes(packed, hn::SetTableIndices(du, indices[c])), shift), vmask);
                    const int64_t g = element / w.groupSize;
                    hn::StoreU(hn::MulAdd(hn::ConvertTo(d, hn::BitCast(di, bits)), hn::Set(d, scales[g]),
                                   hn::Set(d, biases[g])),
                        d, target + element);
                }
            }
        }
        for (int64_t c = word * perWord; c < w.cols; ++c) {
            const uint32_t q = (row[c / perWord] >> (w.bits * (c % perWord))) & mask;
            const auto g = static_cast<size_t>(c / w.groupSize);
            target[c] = scales[g] * static_cast<float>(q) + biases[g];
        }
    }
}

// One input row in the packed column order of the quantized weights (column j of word b
// of lane l goes to ((b / lanes · perWord + j) · lanes + l), zero-padded), as bfloat16.
void PermutedRowAsBf16(const float* row, int64_t wordsPerRow, int perWord, uint16_t* out)
{
    const FloatTag d;
    const hn::RebindToSigned<FloatTag> di;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const int64_t blocks = (wordsPerRow + lanes - 1) / lanes;
    const int64_t padded = blocks * perWord * lanes;
    Scratch::Lease<float> target(Scratch::permutedRow, static_cast<size_t>(padded));
    const auto offsets = hn::Mul(hn::Iota(di, 0), hn::Set(di, perWord));
    for (int64_t block = 0; block < blocks; ++block) {
        const int64_t words = std::min(lanes, wordsPerRow - block * lanes);
        for (int j = 0; j < perWord; ++j) {
            float* lane = target + (block * perWord + j) * lanes;
            const float* source = row + block * lanes * perWord + j;
            if (words == lanes) {
                hn::StoreU(hn::GatherIndex(d, source, offsets), d, lane);
                continue;
            }
            for (int64_t l = 0; l < words; ++l)
                lane[l] = source[l * perWord];
            std::fill(lane + words, lane + lanes, 0.0f);
        }
    }
    ToBfloat16(target, padded, out);
}

// Rows [first, first+count) of the weight matrix as bfloat16 [count, padded], quantized ones in
// the packed column order.
void RowsAsBf16(const MatrixView& w, int64_t first, int64_t count, uint16_t* out, int64_t padded)
{
    if (w.quantized && w.bits == 4) {
        DequantizePermutedRows<4>(w, first, count, out, padded);
        return;
    }
    if (w.quantized) {
        DequantizePermutedRows<8>(w, first, count, out, padded);
        return;
    }
    Scratch::Lease<float> rows(Scratch::floatRows, static_cast<size_t>(count * padded));
    DequantizeRowsImpl(w, first, count, rows);
    ToBfloat16(rows, count * padded, out);
}

// The key/value cache holds IEEE half values; these read and write it.
float DotHalfImpl(const float* a, const uint16_t* b, int64_t n)
{
    const FloatTag d;
    const hn::Rebind<hwy::float16_t, FloatTag> dh;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto* half = reinterpret_cast<const hwy::float16_t*>(b);
    auto sum0 = hn::Zero(d);
    auto sum1 = hn::Zero(d);
    int64_t i = 0;
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
        sum0 = hn::MulAdd(hn::LoadU(d, a + i), hn::PromoteTo(d, hn::LoadU(dh, half + i)), sum0);
        sum1 = hn::MulAdd(hn::LoadU(d, a + i + lanes), hn::PromoteTo(d, hn::LoadU(dh, half + i + lanes)), sum1);
    }
    for (; i + lanes <= n; i += lanes)
        sum0 = hn::MulAdd(hn::LoadU(d, a + i), hn::PromoteTo(d, hn::LoadU(dh, half + i)), sum0);
    float sum = hn::GetLane(hn::SumOfLanes(d, hn::Add(sum0, sum1)));
    for (; i < n; ++i)
        sum += a[i] * halfToFloat(b[i]);
    return sum;
}

void AxpyHalfImpl(float a, const uint16_t* x, float* y, int64_t n)
{
    const FloatTag d;
    const hn::Rebind<hwy::float16_t, FloatTag> dh;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto* half = reinterpret_cast<const hwy::float16_t*>(x);
    const auto va = hn::Set(d, a);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(hn::MulAdd(va, hn::PromoteTo(d, hn::LoadU(dh, half + i)), hn::LoadU(d, y + i)), d, y + i);
    for (; i < n; ++i)
        y[i] += a * halfToFloat(x[i]);
}

// rows × cols half values (rows `stride` apart) to packed float32.
void HalfRowsToFloatImpl(const uint16_t* source, int64_t rows, int64_t cols, int64_t stride, float* target)
{
    for (int64_t r = 0; r < rows; ++r)
        ConvertRange(TensorType::f16, reinterpret_cast<const std::byte*>(source + r * stride), cols, target + r * cols);
}

void FloatToHalfImpl(const float* in, int64_t n, uint16_t* out)
{
    const FloatTag d;
    const hn::Rebind<hwy::float16_t, FloatTag> dh;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    auto* half = reinterpret_cast<hwy::float16_t*>(out);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(hn::DemoteTo(dh, hn::LoadU(d, in + i)), dh, half + i);
    for (; i < n; ++i)
        out[i] = floatToHalf(in[i]);
}

// Scores of key rows [0, n) of a block (rows headDim apart) for H query heads over the whole
// vectors of headDim, into scores[h · scoreStride + t]. The key and value rows `ahead` rows on
// are fetched meanwhile.
template <int H>
HWY_INLINE void Scores(const float* queries, const hwy::float16_t* keys, const hwy::float16_t* values, int64_t n,
    int64_t headDim, int64_t scoreStride, int64_t ahead, float* scores)
{
    const FloatTag d;
    const hn::Rebind<hwy::float16_t, FloatTag> dh;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const int64_t vectorDim = headDim / lanes * lanes;
    constexpr int64_t lineHalves = 32;
    for (int64_t t = 0; t < n; ++t) {
        const hwy::float16_t* key = keys + t * headDim;
        for (int64_t line = 0; line < headDim; line += lineHalves) {
            hwy::Prefetch(key + ahead * headDim + line);
            hwy::Prefetch(values + (t + ahead) * headDim + line);
        }
        hn::Vec<FloatTag> acc[H];
#pragma GCC unroll 16
        for (int h = 0; h < H; ++h)
            acc[h] = hn::Zero(d);
        for (int64_t c = 0; c < vectorDim; c += lanes) {
            const auto k = hn::PromoteTo(d, hn::LoadU(dh, key + c));
#pragma GCC unroll 16
            for (int h = 0; h < H; ++h)
                acc[h] = hn::MulAdd(hn::LoadU(d, queries + h * headDim + c), k, acc[h]);
        }
#pragma GCC unroll 16
        for (int h = 0; h < H; ++h)
            scores[h * scoreStride + t] = hn::GetLane(hn::SumOfLanes(d, acc[h]));
    }
}

HWY_INLINE void ScoresOfHeads(int64_t heads, const float* queries, const hwy::float16_t* keys,
    const hwy::float16_t* values, int64_t n, int64_t headDim, int64_t scoreStride, int64_t ahead, float* scores)
{
    switch (heads) {
    case 1:
        return Scores<1>(queries, keys, values, n, headDim, scoreStride, ahead, scores);
    case 2:
        return Scores<2>(queries, keys, values, n, headDim, scoreStride, ahead, scores);
    case 3:
        return Scores<3>(queries, keys, values, n, headDim, scoreStride, ahead, scores);
    default:
        return Scores<4>(queries, keys, values, n, headDim, scoreStride, ahead, scores);
    }
}

// Value rows [0, n) of a block (rows headDim apart, from the tile's first dimension) weighted
// into H heads' sums over T vectors of dimensions: the sums so far times `factors`, then
// Σ weights[h][t] · value[t]. The sums stay in registers over the block.
template <int H, int T>
HWY_INLINE void WeightValues(const hwy::float16_t* values, int64_t n, int64_t headDim, const float* weights,
    int64_t weightStride, const float* factors, float* mixed)
{
    const FloatTag d;
    const hn::Rebind<hwy::float16_t, FloatTag> dh;
    const size_t lanes = hn::Lanes(d);
    hn::Vec<FloatTag> sums[H][T];
#pragma GCC unroll 16
    for (int h = 0; h < H; ++h) {
        const auto factor = hn::Set(d, factors[h]);
#pragma GCC unroll 16
        for (int j = 0; j < T; ++j)
            sums[h][j] = hn::Mul(factor, hn::LoadU(d, mixed + h * headDim + j * lanes));
    }
    for (int64_t t = 0; t < n; ++t) {
        hn::Vec<FloatTag> v[T];
#pragma GCC unroll 16
        for (int j = 0; j < T; ++j)
            v[j] = hn::PromoteTo(d, hn::LoadU(dh, values + t * headDim + j * lanes));
#pragma GCC unroll 16
        for (int h = 0; h < H; ++h) {
            const auto weight = hn::Set(d, weights[h * weightStride + t]);
#pragma GCC unroll 16
            for (int j = 0; j < T; ++j)
                sums[h][j] = hn::MulAdd(weight, v[j], sums[h][j]);
        }
    }
#pragma GCC unroll 16
    for (int h = 0; h < H; ++h)
#pragma GCC unroll 16
        for (int j = 0; j < T; ++j)
            hn::StoreU(sums[h][j], d, mixed + h * headDim + j * lanes);
}

template <int T>
HWY_INLINE void WeightValuesOfHeads(int64_t heads, const hwy::float16_t* values, int64_t n, int64_t headDim,
    const float* weights, int64_t weightStride, const float* factors, float* mixed)
{
    switch (heads) {
    case 1:
        return WeightValues<1, T>(values, n, headDim, weights, weightStride, factors, mixed);
    case 2:
        return WeightValues<2, T>(values, n, headDim, weights, weightStride, factors, mixed);
    case 3:
        return WeightValues<3, T>(values, n, headDim, weights, weightStride, factors, mixed);
    default:
        return WeightValues<4, T>(values, n, headDim, weights, weightStride, factors, mixed);
    }
}

// Decode attention over keys [first, last) of one key/value head for the `group` query heads
// that share it (queries [group, headDim], already scaled): per query head the largest score,
// the sum of exp(score − largest) and the value rows weighted by those exponentials, for the
// caller to merge across key ranges. Keys and values go through together a block at a time (the
// softmax runs online: a block that raises a head's largest score rescales its sums so far), so
// both stream at once, a block's weighted sums stay in registers and no score row is stored.
void AttentionPartialsImpl(const float* queries, int64_t group, const uint16_t* keys, const uint16_t* values,
    int64_t first, int64_t last, int64_t headDim, float* maxima, float* sums, float* mixed)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const int64_t vectorDim = headDim / lanes * lanes;
    constexpr int64_t block = 32; // keys per block: 4 KiB of keys and of values at 64 dimensions
    constexpr int64_t batch = 4; // query heads whose sums stay in registers together
    constexpr int tile = HWY_MAX_BYTES >= 64 ? 4 : 2; // vectors of a head's weighted sum held at once
    const auto* keyHalves = reinterpret_cast<const hwy::float16_t*>(keys);
    const auto* valueHalves = reinterpret_cast<const hwy::float16_t*>(values);
    HWY_ALIGN float weights[batch * block];
    for (int64_t g0 = 0; g0 < group; g0 += batch) {
        const int64_t heads = std::min(batch, group - g0);
        const float* q = queries + g0 * headDim;
        float* target = mixed + g0 * headDim;
        float largest[batch], total[batch], factors[batch];
        for (int64_t h = 0; h < heads; ++h) {
            largest[h] = -std::numeric_limits<float>::infinity();
            total[h] = 0;
        }
        std::fill(target, target + heads * headDim, 0.0f);
        for (int64_t t0 = first; t0 < last; t0 += block) {
            const int64_t n = std::min(block, last - t0);
            // Scores of the block: each key row is loaded once for the heads of the batch, and the
            // rows a block ahead are fetched meanwhile.
            ScoresOfHeads(
                heads, q, keyHalves + t0 * headDim, valueHalves + t0 * headDim, n, headDim, block, block, weights);
            if (vectorDim < headDim)
                for (int64_t h = 0; h < heads; ++h)
                    for (int64_t t = 0; t < n; ++t)
                        for (int64_t c = vectorDim; c < headDim; ++c)
                            weights[h * block + t] += q[h * headDim + c] * halfToFloat(keys[(t0 + t) * headDim + c]);
            // The online softmax step: weights become exp(score − largest so far).
            for (int64_t h = 0; h < heads; ++h) {
                float* row = weights + h * block;
                const float raised = std::max(largest[h], RowMaximum(row, n));
                factors[h] = std::exp(largest[h] - raised);
                total[h] = total[h] * factors[h] + ExponentiateAndSum(row, n, raised);
                largest[h] = raised;
            }
            const hwy::float16_t* blockValues = valueHalves + t0 * headDim;
            int64_t c = 0;
            for (; c + tile * lanes <= vectorDim; c += tile * lanes)
                WeightValuesOfHeads<tile>(heads, blockValues + c, n, headDim, weights, block, factors, target + c);
            for (; c < vectorDim; c += lanes)
                WeightValuesOfHeads<1>(heads, blockValues + c, n, headDim, weights, block, factors, target + c);
            for (; c < headDim; ++c)
                for (int64_t h = 0; h < heads; ++h) {
                    float sum = target[h * headDim + c] * factors[h];
                    for (int64_t t = 0; t < n; ++t)
                        sum += weights[h * block + t] * halfToFloat(values[(t0 + t) * headDim + c]);
                    target[h * headDim + c] = sum;
                }
        }
        for (int64_t h = 0; h < heads; ++h) {
            maxima[g0 + h] = largest[h];
            sums[g0 + h] = total[h];
        }
    }
}

const char* TargetNameImpl() { return hwy::TargetName(HWY_TARGET); }
size_t LanesImpl() { return hn::Lanes(FloatTag()); }

} // namespace glintra::runtime::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace glintra::runtime {

HWY_EXPORT(DotImpl);
HWY_EXPORT(AxpyImpl);
HWY_EXPORT(ScaleImpl);
HWY_EXPORT(AddImpl);
HWY_EXPORT(RmsNormImpl);
HWY_EXPORT(SoftmaxImpl);
HWY_EXPORT(SiluMultiplyImpl);
HWY_EXPORT(MatmulSmall);
HWY_EXPORT(DequantizeRowsImpl);
HWY_EXPORT(MatmulQuantizedBlas);
HWY_EXPORT(ToBfloat16);
HWY_EXPORT(RowsAsBf16);
HWY_EXPORT(PermutedRowAsBf16);
HWY_EXPORT(TargetNameImpl);
HWY_EXPORT(LanesImpl);
HWY_EXPORT(DotHalfImpl);
HWY_EXPORT(AxpyHalfImpl);
HWY_EXPORT(HalfRowsToFloatImpl);
HWY_EXPORT(FloatToHalfImpl);
HWY_EXPORT(AttentionPartialsImpl);

namespace kernels {

namespace {

// Below this many inputs the packed weights are read directly, four inputs per pass; from it
// on, blocks of rows are converted to float32 once and multiplied with BLAS.
constexpr int64_t kBlasThreshold = 8;
// Rows converted per BLAS call: bounds each thread's scratch to a few megabytes.
constexpr int64_t kBlasRowBlock = 256;
// From this many inputs on, and for matrices of at least this many weights, products go to
// oneDNN in bfloat16 where the machine has units for it (AMX: several times the float32 BLAS
// rate). Inputs and weights are rounded to bfloat16, so results differ from float32 in the
// third significant digit; small products stay in float32.
constexpr int64_t kBf16Threshold = 16;
constexpr int64_t kBf16MinimumWeights = int64_t { 1 } << 18;
// Query blocks of at least this many positions compute their scores with BLAS.
constexpr int64_t kAttentionBlasThreshold = 8;
// Queries per attention work item, and from how many prompt positions on attention runs in
// bfloat16 on oneDNN (where the machine has units for it), with key counts rounded up to a
// multiple of kAttentionKeyPadding.
constexpr int64_t kAttentionQueryBlock = 64;
constexpr int64_t kBf16AttentionQueries = 128;
constexpr int64_t kAttentionKeyPadding = 64;
// Decode attention: key ranges per thread (evens out heads of unequal speed), the fewest keys
// worth a range of their own, and the query heads sharing a key/value head taken at once.
constexpr int64_t kDecodeItemsPerThread = 4;
constexpr int64_t kDecodeMinimumKeys = 64;
constexpr int64_t kDecodeMaximumGroup = 8;

// Matrix–vector products of 4-bit matrices of at least this many weights run on integer dot
// products where the CPU has them: the input rounded to int8 per group costs about 0.5% of
// each output's magnitude, so small products (the tiny test models among them) stay in float32.
constexpr int64_t kInt8MinimumWeights = int64_t { 1 } << 18;

bool useIntegerDot(const MatrixView& w, int64_t m)
{
    return m == 1 && w.rows * w.cols >= kInt8MinimumWeights && int8::suits(w) && int8::available();
}

// Several matrices of one input width and group size against one input vector: the input is
// rounded to int8 once (on this thread), then all their rows form one parallel loop.
void matvecInt8(
    const MatrixView* const* matrices, float* const* outputs, int64_t count, const float* x, ThreadPool& pool)
{
    thread_local int8::QuantizedInput callerInput;
    const int8::QuantizedInput& input = callerInput;
    int8::quantize(x, matrices[0]->cols, matrices[0]->groupSize, callerInput);
    pool.parallelFor(
        stackedRows(matrices, count),
        [&](int64_t first, int64_t last) {
            forEachPart(matrices, count, first, last, [&](int64_t k, int64_t begin, int64_t end) {
                int8::rows(*matrices[k], input, outputs[k], begin, end);
            });
        },
        kRowGrain);
}

// Several matrices of one input width (q, k and v; gate and up) against the same input: the
// input is permuted and rounded to bfloat16 once, and all their rows form one parallel loop.
void matmulSharedBfloat16(const MatrixView* const* matrices, float* const* outputs, int64_t count, const float* x,
    int64_t m, ThreadPool& pool)
{
    const MatrixView& w = *matrices[0];
    int64_t padded = w.cols;
    int64_t lanes = 1, vectors = 0, wordsPerRow = 0;
    int perWord = 1;
    if (w.quantized) {
        lanes = static_cast<int64_t>(HWY_DYNAMIC_DISPATCH(LanesImpl)());
        perWord = 32 / w.bits;
        wordsPerRow = w.cols / perWord;
        vectors = (wordsPerRow + lanes - 1) / lanes;
        padded = vectors * perWord * lanes;
    }
    // The input in the caller's scratch (a fresh allocation each call costs page faults).
    Scratch::Lease<uint16_t> inputs(Scratch::productInputs, static_cast<size_t>(m * padded));
    pool.parallelFor(m, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) {
            const float* row = x + i * w.cols;
            if (!w.quantized) {
                HWY_DYNAMIC_DISPATCH(ToBfloat16)(row, padded, inputs + i * padded);
                continue;
            }
            HWY_DYNAMIC_DISPATCH(PermutedRowAsBf16)(row, wordsPerRow, perWord, inputs + i * padded);
        }
    });
    // Each block of weight rows is converted to bfloat16 once (in the thread's scratch, so no
    // whole converted copy of the weights ever exists), then meets every block of tokens.
    const plan::WeightBlocks blocks { matrices, count };
    pool.parallelFor(blocks.items(), [&](int64_t first, int64_t last) {
        for (int64_t item = first; item < last; ++item) {
            const auto [k, r, rows] = blocks[item];
            Scratch::Lease<uint16_t> weights(Scratch::productWeights, static_cast<size_t>(rows * padded));
            HWY_DYNAMIC_DISPATCH(RowsAsBf16)(*matrices[k], r, rows, weights, padded);
            const int64_t stride = matrices[k]->rows;
            for (int64_t token = 0; token < m; token += plan::kRowBlock) {
                const int64_t tokens = std::min(plan::kRowBlock, m - token);
                onednn::runBlock(onednn::Product::byRows(
                                     tokens, padded, rows, onednn::Type::bf16, onednn::Type::bf16, onednn::Type::f32),
                    inputs + token * padded, weights, outputs[k] + token * stride + r, stride);
            }
        }
    });
}

bool useBf16(const MatrixView& w, int64_t m)
{
    return m >= kBf16Threshold && w.rows * w.cols >= kBf16MinimumWeights
        && onednn::productPath() == onednn::ProductPath::bfloat16;
}

// The same products in int8 on machines with int8 dot products and no bfloat16 units.
bool useInt8(const MatrixView& w, int64_t m)
{
    return m >= kBf16Threshold && w.rows * w.cols >= kBf16MinimumWeights
        && onednn::productPath() == onednn::ProductPath::int8;
}

} // namespace

void causalAttention(const float* queries, int64_t queryStride, int64_t count, const uint16_t* keys,
    const uint16_t* values, int64_t kvStride, int64_t start, int64_t headDim, float scale, float* out,
    int64_t outStride)
{
    if (count < kAttentionBlasThreshold) {
        for (int64_t i = 0; i < count; ++i) {
            const int64_t visible = start + i + 1;
            Scratch::Lease<float> scores(Scratch::attentionScores, static_cast<size_t>(visible));
            for (int64_t t = 0; t < visible; ++t)
                scores[t] = HWY_DYNAMIC_DISPATCH(DotHalfImpl)(queries + i * queryStride, keys + t * kvStride, headDim)
                    * scale;
            softmax(scores, visible);
            float* target = out + i * outStride;
            std::fill(target, target + headDim, 0.0f);
            for (int64_t t = 0; t < visible; ++t)
                HWY_DYNAMIC_DISPATCH(AxpyHalfImpl)(scores[t], values + t * kvStride, target, headDim);
        }
        return;
    }
    // Scores of the whole block at once, masked to each query's causal window, then the mix.
    useSingleThreadedBlas();
    const int64_t visible = start + count;
    Scratch::Lease<float> keyRows(Scratch::attentionKeys, static_cast<size_t>(visible * headDim));
    Scratch::Lease<float> valueRows(Scratch::attentionValues, static_cast<size_t>(visible * headDim));
    HWY_DYNAMIC_DISPATCH(HalfRowsToFloatImpl)(keys, visible, headDim, kvStride, keyRows);
    HWY_DYNAMIC_DISPATCH(HalfRowsToFloatImpl)(values, visible, headDim, kvStride, valueRows);
    Scratch::Lease<float> scores(Scratch::attentionScores, static_cast<size_t>(count * visible));
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(count), static_cast<int>(visible),
        static_cast<int>(headDim), scale, queries, static_cast<int>(queryStride), keyRows, static_cast<int>(headDim),
        0.0f, scores, static_cast<int>(visible));
    for (int64_t i = 0; i < count; ++i) {
        float* row = scores + i * visible;
        softmax(row, start + i + 1);
        std::fill(row + start + i + 1, row + visible, 0.0f);
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(count), static_cast<int>(headDim),
        static_cast<int>(visible), 1.0f, scores, static_cast<int>(visible), valueRows, static_cast<int>(headDim), 0.0f,
        out, static_cast<int>(outStride));
}

// One query per head (a decode step): every key/value head's keys are cut into ranges, enough
// for all threads, and each range gives partial softmaxes of the query heads sharing that head;
// the ranges are merged here.
void decodeAttention(const float* queries, const uint16_t* keys, const uint16_t* values, int64_t headStride,
    int64_t visible, int64_t heads, int64_t kvHeads, int64_t headDim, float scoreScale, float* out, ThreadPool& pool)
{
    const int64_t group = heads / kvHeads;
    const int64_t wanted = (kDecodeItemsPerThread * pool.size() + kvHeads - 1) / kvHeads;
    const int64_t ranges = std::max<int64_t>(1, std::min(wanted, visible / kDecodeMinimumKeys));
    const int64_t span = (visible + ranges - 1) / ranges;
    // Per (head, range): largest score, sum of exponentials, weighted values.
    Scratch::Lease<float> partials(
        Scratch::attentionPartials, static_cast<size_t>(heads * ranges * (headDim + 2) + heads * headDim));
    float* maxima = partials;
    float* sums = maxima + heads * ranges;
    float* mixed = sums + heads * ranges;
    float* scaled = mixed + heads * ranges * headDim;
    for (int64_t i = 0; i < heads * headDim; ++i)
        scaled[i] = queries[i] * scoreScale;
    pool.parallelFor(kvHeads * ranges, [&](int64_t firstItem, int64_t lastItem) {
        for (int64_t item = firstItem; item < lastItem; ++item) {
            const int64_t g = item / ranges, range = item % ranges;
            const int64_t first = range * span, last = std::min(visible, first + span);
            if (first >= last) continue;
            float groupMaxima[kDecodeMaximumGroup], groupSums[kDecodeMaximumGroup];
            for (int64_t h0 = 0; h0 < group; h0 += kDecodeMaximumGroup) {
                const int64_t count = std::min(kDecodeMaximumGroup, group - h0);
                const int64_t h = g * group + h0;
                Scratch::Lease<float> target(Scratch::attentionOutput, static_cast<size_t>(count * headDim));
                HWY_DYNAMIC_DISPATCH(AttentionPartialsImpl)
                (scaled + h * headDim, count, keys + g * headStride, values + g * headStride, first, last, headDim,
                    groupMaxima, groupSums, target);
                for (int64_t k = 0; k < count; ++k) {
                    maxima[(h + k) * ranges + range] = groupMaxima[k];
                    sums[(h + k) * ranges + range] = groupSums[k];
                    std::memcpy(mixed + ((h + k) * ranges + range) * headDim, target + k * headDim,
                        static_cast<size_t>(headDim) * sizeof(float));
                }
            }
        }
    });
    for (int64_t h = 0; h < heads; ++h) {
        const int64_t used = (visible + span - 1) / span;
        float largest = maxima[h * ranges];
        for (int64_t r = 1; r < used; ++r)
            largest = std::max(largest, maxima[h * ranges + r]);
        float total = 0;
        float* target = out + h * headDim;
        std::fill(target, target + headDim, 0.0f);
        for (int64_t r = 0; r < used; ++r) {
            const float weight = std::exp(maxima[h * ranges + r] - largest);
            total += weight * sums[h * ranges + r];
            axpy(weight, mixed + (h * ranges + r) * headDim, target, headDim);
        }
        scale(target, 1.0f / total, headDim);
    }
}

void causalAttentionHeads(const float* queries, int64_t count, const uint16_t* keys, const uint16_t* values,
    int64_t headStride, int64_t start, int64_t heads, int64_t kvHeads, int64_t headDim, float scale, float* out,
    ThreadPool& pool)
{
    if (count <= 0) return;
    if (count == 1) {
        decodeAttention(queries, keys, values, headStride, start + 1, heads, kvHeads, headDim, scale, out, pool);
        return;
    }
    const int64_t width = heads * headDim, groupSize = heads / kvHeads;
    const int64_t blocks = (count + kAttentionQueryBlock - 1) / kAttentionQueryBlock;
    if (count < kBf16AttentionQueries || !onednn::bf16Available()) {
        pool.parallelFor(heads * blocks, [&](int64_t first, int64_t last) {
            for (int64_t item = first; item < last; ++item) {
                const int64_t h = item / blocks, i0 = item % blocks * kAttentionQueryBlock;
                const int64_t kvOffset = h / groupSize * headStride;
                causalAttention(queries + i0 * width + h * headDim, width, std::min(kAttentionQueryBlock, count - i0),
                    keys + kvOffset, values + kvOffset, headDim, start + i0, headDim, scale,
                    out + i0 * width + h * headDim, width);
            }
        });
        return;
    }
    // bfloat16 on oneDNN: every key/value head and every (scaled) query head as a dense block
    // first (its AMX kernels want dense operands and outputs), key rows padded with zeros to a
    // multiple of the padding so that few product shapes occur, in the caller's scratch.
    const int64_t visible = start + count;
    const int64_t padded = (visible + kAttentionKeyPadding - 1) / kAttentionKeyPadding * kAttentionKeyPadding;
    Scratch::Lease<uint16_t> keyBlocks(
        Scratch::attentionBlocks, static_cast<size_t>(2 * kvHeads * padded * headDim + count * width));
    uint16_t* valueBlocks = keyBlocks + kvHeads * padded * headDim;
    uint16_t* queryBlocks = valueBlocks + kvHeads * padded * headDim;
    pool.parallelFor(padded, [&](int64_t first, int64_t last) {
        const int64_t filled = std::max<int64_t>(0, std::min(last, visible) - first);
        Scratch::Lease<float> rows(Scratch::attentionRows, static_cast<size_t>(std::max<int64_t>(1, filled * headDim)));
        for (const auto& [source, target] : { std::pair { keys, keyBlocks.get() }, std::pair { values, valueBlocks } })
            for (int64_t g = 0; g < kvHeads; ++g) {
                if (filled > 0) {
                    HWY_DYNAMIC_DISPATCH(HalfRowsToFloatImpl)
                    (source + g * headStride + first * headDim, 1, filled * headDim, 0, rows);
                    HWY_DYNAMIC_DISPATCH(ToBfloat16)(rows, filled * headDim, target + (g * padded + first) * headDim);
                }
                std::fill(target + (g * padded + first + filled) * headDim, target + (g * padded + last) * headDim,
                    uint16_t { 0 });
            }
    });
    pool.parallelFor(count, [&](int64_t first, int64_t last) {
        Scratch::Lease<float> row(Scratch::attentionRows, static_cast<size_t>(headDim));
        for (int64_t i = first; i < last; ++i)
            for (int64_t h = 0; h < heads; ++h) {
                const float* query = queries + i * width + h * headDim;
                for (int64_t c = 0; c < headDim; ++c)
                    row[c] = query[c] * scale;
                HWY_DYNAMIC_DISPATCH(ToBfloat16)(row, headDim, queryBlocks + (h * count + i) * headDim);
            }
    });
    pool.parallelFor(heads * blocks, [&](int64_t first, int64_t last) {
        for (int64_t item = first; item < last; ++item) {
            const int64_t h = item / blocks, i0 = item % blocks * kAttentionQueryBlock;
            const int64_t rows = std::min(kAttentionQueryBlock, count - i0);
            const int64_t g = h / groupSize;
            // Only the keys this block can see, padded.
            const int64_t reach = std::min(
                padded, (start + i0 + rows + kAttentionKeyPadding - 1) / kAttentionKeyPadding * kAttentionKeyPadding);
            Scratch::Lease<float> scores(Scratch::attentionScores, static_cast<size_t>(rows * reach));
            onednn::run(onednn::Product::byRows(
                            rows, headDim, reach, onednn::Type::bf16, onednn::Type::bf16, onednn::Type::f32),
                queryBlocks + (h * count + i0) * headDim, keyBlocks + g * padded * headDim, scores);
            for (int64_t r = 0; r < rows; ++r) {
                float* row = scores + r * reach;
                const int64_t seen = start + i0 + r + 1;
                softmax(row, seen);
                std::fill(row + seen, row + reach, 0.0f);
            }
            Scratch::Lease<uint16_t> weights(Scratch::attentionWeights, static_cast<size_t>(rows * reach));
            HWY_DYNAMIC_DISPATCH(ToBfloat16)(scores, rows * reach, weights);
            onednn::runBlock(onednn::Product::byColumns(
                                 rows, reach, headDim, onednn::Type::bf16, onednn::Type::bf16, onednn::Type::f32),
                weights, valueBlocks + g * padded * headDim, out + i0 * width + h * headDim, width);
        }
    });
}

void floatToHalf(const float* in, int64_t n, uint16_t* out) { HWY_DYNAMIC_DISPATCH(FloatToHalfImpl)(in, n, out); }

// Our pool splits the rows and each thread runs its own one-threaded BLAS call. OpenBLAS
// (OpenMP build) takes its thread count from the calling thread's OpenMP setting, so every
// thread sets that once for itself. Its own count is lowered once for the process, before any
// product: lowering it frees buffers without a lock, and done on two threads at once it could
// hand one buffer to two products running side by side.
void useSingleThreadedBlas()
{
    static const bool lowered = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    thread_local const bool limited = [] {
        omp_set_num_threads(1);
        return true;
    }();
    (void)lowered, (void)limited;
}

namespace {

// How a product runs. Matrices that share an input take one path together.
enum class Path {
    integerDot, // one input, 4-bit weights: byte dot products on the packed words
    packed, // a few inputs: float multiply-adds on the packed words, four inputs per pass
    bfloat16, // many inputs: oneDNN in bfloat16, weights converted block by block
    int8, // many inputs on int8 dot products without bfloat16 units: oneDNN in int8
    blas, // otherwise: row blocks converted to float32 for one-threaded BLAS calls
};

// Whether the matrices can go through one loop: same input width and storage.
bool alike(std::span<const MatrixView* const> matrices)
{
    const MatrixView& w = *matrices[0];
    for (const MatrixView* matrix : matrices)
        if (matrix->cols != w.cols || matrix->quantized != w.quantized
            || (w.quantized && (matrix->bits != w.bits || matrix->groupSize != w.groupSize))
            || (!w.quantized && matrix->type != w.type))
            return false;
    return true;
}

// The one place a product's path is chosen, for alike matrices.
Path pathFor(std::span<const MatrixView* const> matrices, int64_t m)
{
    const auto all = [&](auto suits) { return std::all_of(matrices.begin(), matrices.end(), suits); };
    if (all([&](const MatrixView* w) { return useIntegerDot(*w, m); })) return Path::integerDot;
    if (m < kBlasThreshold) return Path::packed;
    if (all([&](const MatrixView* w) { return useBf16(*w, m); })) return Path::bfloat16;
    if (all([&](const MatrixView* w) { return useInt8(*w, m); })) return Path::int8;
    return Path::blas;
}

} // namespace

void matmulFloat32(const MatrixView& w, const float* x, int64_t m, float* y, ThreadPool& pool)
{
    if (w.quantized) {
        HWY_DYNAMIC_DISPATCH(MatmulQuantizedBlas)(w, x, m, y, pool, kBlasRowBlock);
        return;
    }
    pool.parallelFor(
        w.rows,
        [&](int64_t first, int64_t last) {
            useSingleThreadedBlas();
            for (int64_t r = first; r < last; r += kBlasRowBlock) {
                const int64_t count = std::min(kBlasRowBlock, last - r);
                const float* block;
                if (w.type == TensorType::f32) {
                    block = reinterpret_cast<const float*>(w.data) + r * w.cols;
                } else {
                    Scratch::Lease<float> scratch(Scratch::floatRows, static_cast<size_t>(count * w.cols));
                    HWY_DYNAMIC_DISPATCH(DequantizeRowsImpl)(w, r, count, scratch);
                    block = scratch;
                }
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(count),
                    static_cast<int>(w.cols), 1.0f, x, static_cast<int>(w.cols), block, static_cast<int>(w.cols), 0.0f,
                    y + r, static_cast<int>(w.rows));
            }
        },
        kRowGrain);
}

void matmul(const MatrixView& w, const float* x, int64_t m, float* y, ThreadPool& pool)
{
    const MatrixView* matrices[] = { &w };
    float* outputs[] = { y };
    matmulShared(matrices, x, m, outputs, pool);
}

void matmulShared(std::span<const MatrixView* const> matrices, const float* x, int64_t m,
    std::span<float* const> outputs, ThreadPool& pool)
{
    if (m <= 0 || matrices.empty()) return;
    if (!alike(matrices)) {
        for (size_t k = 0; k < matrices.size(); ++k)
            matmul(*matrices[k], x, m, outputs[k], pool);
        return;
    }
    const auto count = static_cast<int64_t>(matrices.size());
    switch (pathFor(matrices, m)) {
    case Path::integerDot:
        matvecInt8(matrices.data(), outputs.data(), count, x, pool);
        return;
    case Path::packed: {
        std::vector<float*> shifted(matrices.size());
        for (int64_t i = 0; i < m; i += 4) {
            for (size_t k = 0; k < matrices.size(); ++k)
                shifted[k] = outputs[k] + i * matrices[k]->rows;
            HWY_DYNAMIC_DISPATCH(MatmulSmall)
            (matrices.data(), shifted.data(), count, x + i * matrices[0]->cols, std::min<int64_t>(4, m - i), pool);
        }
        return;
    }
    case Path::bfloat16:
        matmulSharedBfloat16(matrices.data(), outputs.data(), count, x, m, pool);
        return;
    case Path::int8:
        matmulSharedInt8(matrices.data(), outputs.data(), count, x, m, pool);
        return;
    case Path::blas:
        for (size_t k = 0; k < matrices.size(); ++k)
            matmulFloat32(*matrices[k], x, m, outputs[k], pool);
        return;
    }
}

void dequantizeRows(const MatrixView& w, int64_t first, int64_t count, float* out)
{
    HWY_DYNAMIC_DISPATCH(DequantizeRowsImpl)(w, first, count, out);
}

float dot(const float* a, const float* b, int64_t n) { return HWY_DYNAMIC_DISPATCH(DotImpl)(a, b, n); }
void axpy(float a, const float* x, float* y, int64_t n) { HWY_DYNAMIC_DISPATCH(AxpyImpl)(a, x, y, n); }
void scale(float* x, float factor, int64_t n) { HWY_DYNAMIC_DISPATCH(ScaleImpl)(x, factor, n); }
void add(const float* a, const float* b, int64_t n, float* out) { HWY_DYNAMIC_DISPATCH(AddImpl)(a, b, n, out); }
void rmsNorm(const float* x, const float* weight, float eps, int64_t n, float* y)
{
    HWY_DYNAMIC_DISPATCH(RmsNormImpl)(x, weight, eps, n, y);
}
void softmax(float* x, int64_t n) { HWY_DYNAMIC_DISPATCH(SoftmaxImpl)(x, n); }
void siluMultiply(const float* gate, const float* up, int64_t n, float* out)
{
    HWY_DYNAMIC_DISPATCH(SiluMultiplyImpl)(gate, up, n, out);
}
const char* targetName() { return HWY_DYNAMIC_DISPATCH(TargetNameImpl)(); }

} // namespace kernels
} // namespace glintra::runtime
#endif
