// The vision tower's kernels, compiled once per instruction set by Highway and picked at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "runtime/VisionKernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "runtime/Kernels.h"
#include "runtime/Scratch.h"
#include "runtime/ThreadPool.h"
#include "runtime/VisionKernels.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

HWY_BEFORE_NAMESPACE();
namespace glintra::runtime::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void LayerNormImpl(const float* x, const float* weight, const float* bias, float eps, int64_t n, float* y)
{
    const hn::ScalableTag<float> d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    auto sum = hn::Zero(d);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) sum = hn::Add(sum, hn::LoadU(d, x + i));
    float total = hn::GetLane(hn::SumOfLanes(d, sum));
    for (; i < n; ++i) total += x[i];
    const float mean = total / static_cast<float>(n);

    const auto vmean = hn::Set(d, mean);
    auto squares = hn::Zero(d);
    i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto centred = hn::Sub(hn::LoadU(d, x + i), vmean);
        squares = hn::MulAdd(centred, centred, squares);
    }
    float variance = hn::GetLane(hn::SumOfLanes(d, squares));
    for (; i < n; ++i) variance += (x[i] - mean) * (x[i] - mean);
    const float inverse = 1.0f / std::sqrt(variance / static_cast<float>(n) + eps);

    const auto vinverse = hn::Set(d, inverse);
    i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto normal = hn::Mul(hn::Sub(hn::LoadU(d, x + i), vmean), vinverse);
        hn::StoreU(hn::MulAdd(normal, hn::LoadU(d, weight + i), hn::LoadU(d, bias + i)), d, y + i);
    }
    for (; i < n; ++i) y[i] = (x[i] - mean) * inverse * weight[i] + bias[i];
}

void GeluTanhImpl(float* x, int64_t n)
{
    const hn::ScalableTag<float> d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    const auto half = hn::Set(d, 0.5f);
    const auto one = hn::Set(d, 1.0f);
    const auto root = hn::Set(d, 0.7978845608028654f); // √(2/π)
    const auto cubic = hn::Set(d, 0.044715f);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto v = hn::LoadU(d, x + i);
        const auto inner = hn::Mul(root, hn::MulAdd(hn::Mul(cubic, v), hn::Mul(v, v), v));
        hn::StoreU(hn::Mul(hn::Mul(half, v), hn::Add(one, hn::Tanh(d, inner))), d, x + i);
    }
    for (; i < n; ++i) {
        const float v = x[i];
        x[i] = 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
    }
}

// Softmax of one row of attention scores. Exponents below kLowestExponent are clamped so no
// result is a denormal (which the CPU handles hundreds of times slower); e^-80 is already
// far below what a float sum of normal weights can notice.
constexpr float kLowestExponent = -80.0f;

void SoftmaxRowImpl(float* x, int64_t n)
{
    const hn::ScalableTag<float> d;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
    auto vmax = hn::Set(d, -INFINITY);
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) vmax = hn::Max(vmax, hn::LoadU(d, x + i));
    float maximum = hn::GetLane(hn::MaxOfLanes(d, vmax));
    for (; i < n; ++i) maximum = std::max(maximum, x[i]);

    const auto shift = hn::Set(d, maximum);
    const auto lowest = hn::Set(d, kLowestExponent);
    auto vsum = hn::Zero(d);
    i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto e = hn::Exp(d, hn::Max(hn::Sub(hn::LoadU(d, x + i), shift), lowest));
        hn::StoreU(e, d, x + i);
        vsum = hn::Add(vsum, e);
    }
    float sum = hn::GetLane(hn::SumOfLanes(d, vsum));
    for (; i < n; ++i) sum += x[i] = std::exp(std::max(x[i] - maximum, kLowestExponent));

    const auto inverse = hn::Set(d, 1.0f / sum);
    i = 0;
    for (; i + lanes <= n; i += lanes) hn::StoreU(hn::Mul(hn::LoadU(d, x + i), inverse), d, x + i);
    for (; i < n; ++i) x[i] *= 1.0f / sum;
}

} // namespace glintra::runtime::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace glintra::runtime {

HWY_EXPORT(LayerNormImpl);
HWY_EXPORT(GeluTanhImpl);
HWY_EXPORT(SoftmaxRowImpl);

namespace kernels {

namespace {

// Queries per attention work item: enough work per BLAS call, and enough items to keep
// every thread busy with 12 or 16 heads.
constexpr int64_t queryBlock = 128;
constexpr int kScoresSlot = 6; // 0–5 are the shared kernels'
} // namespace

void layerNorm(const float* x, const float* weight, const float* bias, float eps, int64_t n, float* y)
{
    HWY_DYNAMIC_DISPATCH(LayerNormImpl)(x, weight, bias, eps, n, y);
}

void geluTanh(float* x, int64_t n) { HWY_DYNAMIC_DISPATCH(GeluTanhImpl)(x, n); }

void attention(const float* q, const float* k, const float* v, int64_t tokens, int64_t heads, int64_t headDim,
    int64_t stride, float* out, ThreadPool& pool)
{
    const int64_t blocks = (tokens + queryBlock - 1) / queryBlock;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    const int ld = static_cast<int>(stride);
    pool.parallelFor(heads * blocks, [&](int64_t first, int64_t last) {
        for (int64_t item = first; item < last; ++item) {
            const int64_t head = item / blocks;
            const int64_t query = (item % blocks) * queryBlock;
            const int64_t count = std::min(queryBlock, tokens - query);
            const int64_t column = head * headDim;
            useSingleThreadedBlas();
            float* scores = Scratch::floats(kScoresSlot, static_cast<size_t>(count * tokens));
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(count), static_cast<int>(tokens),
                static_cast<int>(headDim), scale, q + query * stride + column, ld, k + column, ld, 0.0f, scores,
                static_cast<int>(tokens));
            for (int64_t row = 0; row < count; ++row) HWY_DYNAMIC_DISPATCH(SoftmaxRowImpl)(scores + row * tokens, tokens);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(count), static_cast<int>(headDim),
                static_cast<int>(tokens), 1.0f, scores, static_cast<int>(tokens), v + column, ld, 0.0f,
                out + query * stride + column, ld);
        }
    });
}

} // namespace kernels

namespace reference {

void layerNorm(const float* x, const float* weight, const float* bias, float eps, int64_t n, float* y)
{
    double mean = 0;
    for (int64_t i = 0; i < n; ++i) mean += x[i];
    mean /= static_cast<double>(n);
    double variance = 0;
    for (int64_t i = 0; i < n; ++i) variance += (x[i] - mean) * (x[i] - mean);
    variance /= static_cast<double>(n);
    const double inverse = 1.0 / std::sqrt(variance + eps);
    for (int64_t i = 0; i < n; ++i) y[i] = static_cast<float>((x[i] - mean) * inverse * weight[i] + bias[i]);
}

void geluTanh(float* x, int64_t n)
{
    const double root = std::sqrt(2.0 / M_PI);
    for (int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        x[i] = static_cast<float>(0.5 * v * (1.0 + std::tanh(root * (v + 0.044715 * v * v * v))));
    }
}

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
                for (int64_t c = 0; c < headDim; ++c) dot += q[i * stride + column + c] * k[j * stride + column + c];
                scores[j] = dot * scale;
                largest = std::max(largest, scores[j]);
            }
            double sum = 0;
            for (int64_t j = 0; j < tokens; ++j) sum += scores[j] = std::exp(scores[j] - largest);
            for (int64_t c = 0; c < headDim; ++c) {
                double value = 0;
                for (int64_t j = 0; j < tokens; ++j) value += scores[j] * v[j * stride + column + c];
                out[i * stride + column + c] = static_cast<float>(value / sum);
            }
        }
    }
}

} // namespace reference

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

void pixelShuffle(const float* x, int64_t side, int64_t dim, int64_t scale, float* out)
{
    const int64_t blocks = side / scale;
    for (int64_t blockRow = 0; blockRow < blocks; ++blockRow)
        for (int64_t blockCol = 0; blockCol < blocks; ++blockCol) {
            float* token = out + (blockRow * blocks + blockCol) * dim * scale * scale;
            for (int64_t j = 0; j < scale; ++j)
                for (int64_t k = 0; k < scale; ++k) {
                    const int64_t source = (blockRow * scale + j) * side + blockCol * scale + k;
                    std::memcpy(token + (j * scale + k) * dim, x + source * dim, static_cast<size_t>(dim) * sizeof(float));
                }
        }
}

} // namespace glintra::runtime
#endif
