// The optimised kernels, compiled once per instruction set by Highway and picked at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "runtime/Kernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/aligned_allocator.h>
#include <hwy/highway.h>

#include "runtime/Half.h"
#include "runtime/Kernels.h"
#include "runtime/Scratch.h"
#include "runtime/ThreadPool.h"
#include "runtime/Weights.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <vector>

HWY_BEFORE_NAMESPACE();
namespace glintra::runtime::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using FloatTag = hn::ScalableTag<float>;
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
    for (; i + lanes <= n; i += lanes) sum0 = hn::MulAdd(hn::LoadU(d, a + i), hn::LoadU(d, b + i), sum0);
    float sum = hn::GetLane(hn::SumOfLanes(d, hn::Add(sum0, sum1)));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

void AxpyImpl(float a, const float* x, float* y, int64_t n)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto va = hn::Set(d, a);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) hn::StoreU(hn::MulAdd(va, hn::LoadU(d, x + i), hn::LoadU(d, y + i)), d, y + i);
    for (; i < n; ++i) y[i] += a * x[i];
}

void ScaleImpl(float* x, float factor, int64_t n)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto vf = hn::Set(d, factor);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) hn::StoreU(hn::Mul(hn::LoadU(d, x + i), vf), d, x + i);
    for (; i < n; ++i) x[i] *= factor;
}

void AddImpl(const float* a, const float* b, int64_t n, float* out)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) hn::StoreU(hn::Add(hn::LoadU(d, a + i), hn::LoadU(d, b + i)), d, out + i);
    for (; i < n; ++i) out[i] = a[i] + b[i];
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
    for (; i < n; ++i) y[i] = weight[i] * (x[i] * inverse);
}

void SoftmaxImpl(float* x, int64_t n)
{
    if (n <= 0) return;
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const float maximum = *std::max_element(x, x + n);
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
    ScaleImpl(x, 1.0f / sum, n);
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
    for (; i < n; ++i) out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

// Loads `lanes` float16/bfloat16/float32 values as float32.
template <class D>
HWY_INLINE hn::Vec<D> LoadAsFloat(D d, TensorType type, const std::byte* p)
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
template <int M>
void FloatRows(const MatrixView& w, const float* x, float* y, int64_t first, int64_t last)
{
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const size_t elementSize = byteSize(w.type);
    const int64_t cols = w.cols;
    for (int64_t r = first; r < last; ++r) {
        const std::byte* row = w.data + static_cast<size_t>(r * cols) * elementSize;
        hn::Vec<FloatTag> sums[M];
        for (int i = 0; i < M; ++i) sums[i] = hn::Zero(d);
        int64_t c = 0;
        for (; c + lanes <= cols; c += lanes) {
            const auto wv = LoadAsFloat(d, w.type, row + static_cast<size_t>(c) * elementSize);
            for (int i = 0; i < M; ++i) sums[i] = hn::MulAdd(wv, hn::LoadU(d, x + i * cols + c), sums[i]);
        }
        float tail[M] = {};
        if (c < cols) {
            std::vector<float> rest(static_cast<size_t>(cols - c));
            convertToFloat(w.type, row + static_cast<size_t>(c) * elementSize, rest.size(), rest.data());
            for (int i = 0; i < M; ++i)
                for (int64_t k = c; k < cols; ++k) tail[i] += rest[static_cast<size_t>(k - c)] * x[i * cols + k];
        }
        for (int i = 0; i < M; ++i) y[i * w.rows + r] = hn::GetLane(hn::SumOfLanes(d, sums[i])) + tail[i];
    }
}

// Quantized weights. The packed words are used as they lie: lane l of a vector holds word
// w = block·N + l, and shifting by bits·j gives element w·perWord + j in every lane. The input
// is permuted once to match (xp[(block·perWord + j)·N + l] = x[(block·N + l)·perWord + j]), so
// the inner loop is shift, mask, convert, multiply-add. Per-group scales multiply the per-lane
// partial sums; the group biases add bias·Σx over the group.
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
    const auto mask = hn::Set(du, (1u << kBits) - 1u);

    float* scales = Scratch::floats(0, static_cast<size_t>(groups + lanes));
    float* biases = Scratch::floats(1, static_cast<size_t>(groups));
    std::fill(scales + groups, scales + groups + lanes, 0.0f);
    HWY_ALIGN int32_t laneGroup[kMaxLanes];
    for (int64_t l = 0; l < lanes; ++l) laneGroup[l] = static_cast<int32_t>(wordsPerGroup < lanes ? l / wordsPerGroup : 0);
    const auto groupIndex = hn::SetTableIndices(d, laneGroup);
    HWY_ALIGN uint32_t tailWords[kMaxLanes];

    for (int64_t r = first; r < last; ++r) {
        convertToFloat(w.scaleType, w.scales + static_cast<size_t>(r * groups) * byteSize(w.scaleType),
            static_cast<size_t>(groups), scales);
        convertToFloat(w.scaleType, w.biases + static_cast<size_t>(r * groups) * byteSize(w.scaleType),
            static_cast<size_t>(groups), biases);
        const uint32_t* row = w.words + r * wordsPerRow;
        hn::Vec<FloatTag> sums[M];
        for (int i = 0; i < M; ++i) sums[i] = hn::Zero(d);
        for (int64_t block = 0; block < blocks; ++block) {
            hn::Vec<decltype(du)> packed;
            if (block < fullBlocks) {
                packed = hn::LoadU(du, row + block * lanes);
            } else {
                std::fill(tailWords, tailWords + lanes, 0u);
                std::memcpy(tailWords, row + block * lanes,
                    static_cast<size_t>(wordsPerRow - block * lanes) * sizeof(uint32_t));
                packed = hn::Load(du, tailWords);
            }
            hn::Vec<FloatTag> partial[M];
            for (int i = 0; i < M; ++i) partial[i] = hn::Zero(d);
            const float* xBlock = xp + block * perWord * lanes;
            for (int j = 0; j < perWord; ++j) {
                const auto q = hn::ConvertTo(d, hn::BitCast(di, hn::And(hn::ShiftRightSame(packed, j * kBits), mask)));
                for (int i = 0; i < M; ++i)
                    partial[i] = hn::MulAdd(q, hn::Load(d, xBlock + i * permutedSize + j * lanes), partial[i]);
            }
            const int64_t group = block * lanes / wordsPerGroup;
            const auto s = wordsPerGroup >= lanes ? hn::Set(d, scales[group])
                                                  : hn::TableLookupLanes(hn::LoadU(d, scales + group), groupIndex);
            for (int i = 0; i < M; ++i) sums[i] = hn::MulAdd(partial[i], s, sums[i]);
        }
        for (int i = 0; i < M; ++i)
            y[i * w.rows + r] = hn::GetLane(hn::SumOfLanes(d, sums[i])) + DotImpl(biases, groupSums + i * groups, groups);
    }
}

constexpr int maxVectorInputs = 4;

// Up to four inputs against the weights, without converting them to float32.
void MatmulSmall(const MatrixView& w, const float* x, int64_t m, float* y, ThreadPool& pool)
{
    if (!w.quantized) {
        pool.parallelFor(w.rows, [&](int64_t first, int64_t last) {
            switch (m) {
            case 1: FloatRows<1>(w, x, y, first, last); break;
            case 2: FloatRows<2>(w, x, y, first, last); break;
            case 3: FloatRows<3>(w, x, y, first, last); break;
            default: FloatRows<4>(w, x, y, first, last); break;
            }
        }, 16);
        return;
    }
    const FloatTag d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const int perWord = 32 / w.bits;
    const int64_t wordsPerRow = w.cols / perWord;
    const int64_t blocks = (wordsPerRow + lanes - 1) / lanes;
    const int64_t permutedSize = blocks * perWord * lanes;
    const int64_t groups = w.cols / w.groupSize;
    // The caller's own scratch slots: the workers use slots 0 and 1 for scales and biases.
    auto permuted = hwy::AllocateAligned<float>(static_cast<size_t>(permutedSize * m));
    float* xp = permuted.get();
    std::vector<float> groupSums(static_cast<size_t>(groups * m));
    for (int64_t i = 0; i < m; ++i) {
        const float* xi = x + i * w.cols;
        float* xpi = xp + i * permutedSize;
        for (int64_t block = 0; block < blocks; ++block)
            for (int j = 0; j < perWord; ++j)
                for (int64_t l = 0; l < lanes; ++l) {
                    const int64_t word = block * lanes + l;
                    xpi[(block * perWord + j) * lanes + l] = word < wordsPerRow ? xi[word * perWord + j] : 0.0f;
                }
        for (int64_t g = 0; g < groups; ++g) {
            float sum = 0;
            for (int64_t c = g * w.groupSize; c < (g + 1) * w.groupSize; ++c) sum += xi[c];
            groupSums[static_cast<size_t>(i * groups + g)] = sum;
        }
    }
    pool.parallelFor(w.rows, [&](int64_t first, int64_t last) {
#define GLINTRA_QUANTIZED_CASE(bits)                                                                 \
    switch (m) {                                                                                   \
    case 1: QuantizedRows<bits, 1>(w, xp, groupSums.data(), y, first, last); break;                \
    case 2: QuantizedRows<bits, 2>(w, xp, groupSums.data(), y, first, last); break;                \
    case 3: QuantizedRows<bits, 3>(w, xp, groupSums.data(), y, first, last); break;                \
    default: QuantizedRows<bits, 4>(w, xp, groupSums.data(), y, first, last); break;               \
    }
        if (w.bits == 4) {
            GLINTRA_QUANTIZED_CASE(4)
        } else {
            GLINTRA_QUANTIZED_CASE(8)
        }
#undef GLINTRA_QUANTIZED_CASE
    }, 16);
}

void DequantizeRowsImpl(const MatrixView& w, int64_t first, int64_t count, float* out)
{
    if (!w.quantized) {
        convertToFloat(w.type, w.data + static_cast<size_t>(first * w.cols) * byteSize(w.type),
            static_cast<size_t>(count * w.cols), out);
        return;
    }
    const FloatTag d;
    const hn::RebindToUnsigned<FloatTag> du;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const int perWord = 32 / w.bits;
    const uint32_t mask = (1u << w.bits) - 1u;
    const int64_t wordsPerRow = w.cols / perWord;
    const int64_t groups = w.cols / w.groupSize;
    std::vector<float> scales(static_cast<size_t>(groups)), biases(static_cast<size_t>(groups));
    // Element order inside a word is sequential, so a plain unpack of `lanes` elements at a time.
    HWY_ALIGN uint32_t unpacked[kMaxLanes];
    (void)du;
    for (int64_t r = first; r < first + count; ++r) {
        convertToFloat(w.scaleType, w.scales + static_cast<size_t>(r * groups) * byteSize(w.scaleType),
            static_cast<size_t>(groups), scales.data());
        convertToFloat(w.scaleType, w.biases + static_cast<size_t>(r * groups) * byteSize(w.scaleType),
            static_cast<size_t>(groups), biases.data());
        const uint32_t* row = w.words + r * wordsPerRow;
        float* target = out + (r - first) * w.cols;
        for (int64_t g = 0; g < groups; ++g) {
            const auto s = hn::Set(d, scales[static_cast<size_t>(g)]);
            const auto b = hn::Set(d, biases[static_cast<size_t>(g)]);
            const int64_t begin = g * w.groupSize;
            int64_t c = begin;
            for (; c + lanes <= begin + w.groupSize; c += lanes) {
                for (int64_t l = 0; l < lanes; ++l) {
                    const int64_t element = c + l;
                    unpacked[l] = (row[element / perWord] >> (w.bits * (element % perWord))) & mask;
                }
                const auto q = hn::ConvertTo(d, hn::BitCast(hn::RebindToSigned<FloatTag>(), hn::Load(du, unpacked)));
                hn::StoreU(hn::MulAdd(q, s, b), d, target + c);
            }
            for (; c < begin + w.groupSize; ++c) {
                const uint32_t q = (row[c / perWord] >> (w.bits * (c % perWord))) & mask;
                target[c] = scales[static_cast<size_t>(g)] * static_cast<float>(q) + biases[static_cast<size_t>(g)];
            }
        }
    }
}

const char* TargetNameImpl() { return hwy::TargetName(HWY_TARGET); }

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
HWY_EXPORT(TargetNameImpl);

namespace kernels {

namespace {

// Below this many inputs the packed weights are read directly, four inputs per pass; from it
// on, blocks of rows are converted to float32 once and multiplied with BLAS.
constexpr int64_t blasThreshold = 8;
// Rows converted per BLAS call: bounds each thread's scratch to a few megabytes.
constexpr int64_t blasRowBlock = 256;

void singleThreadedBlas()
{
    // Our pool splits the rows; each thread runs its own single-threaded BLAS call.
    static const bool once = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)once;
}

} // namespace

void matmul(const MatrixView& w, const float* x, int64_t m, float* y, ThreadPool& pool)
{
    if (m <= 0 || w.rows <= 0) return;
    if (m < blasThreshold) {
        for (int64_t i = 0; i < m; i += 4) {
            const int64_t count = std::min<int64_t>(4, m - i);
            HWY_DYNAMIC_DISPATCH(MatmulSmall)(w, x + i * w.cols, count, y + i * w.rows, pool);
        }
        return;
    }
    singleThreadedBlas();
    pool.parallelFor(w.rows, [&](int64_t first, int64_t last) {
        for (int64_t r = first; r < last; r += blasRowBlock) {
            const int64_t count = std::min(blasRowBlock, last - r);
            const float* block;
            if (!w.quantized && w.type == TensorType::f32) {
                block = reinterpret_cast<const float*>(w.data) + r * w.cols;
            } else {
                float* scratch = Scratch::floats(2, static_cast<size_t>(count * w.cols));
                HWY_DYNAMIC_DISPATCH(DequantizeRowsImpl)(w, r, count, scratch);
                block = scratch;
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(count),
                static_cast<int>(w.cols), 1.0f, x, static_cast<int>(w.cols), block, static_cast<int>(w.cols), 0.0f,
                y + r, static_cast<int>(w.rows));
        }
    }, 16);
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
