/*
 * Scalar versions of the runtime's numeric kernels: weight dequantization, matrix product, dot,
 * axpy, RMS normalization, softmax, SiLU gating, causal attention over half-precision key/value
 * rows, and rotary position angles. Sums run in double and are rounded to float once at the end.
 * causalAttention is built from dot, softmax and axpy. ropeAngles fills the cosine and sine tables
 * that applyRope consumes.
 */
#include "runtime/Kernels.h"

#include "runtime/Error.h"
#include "runtime/Half.h"
#include "runtime/Weights.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace glintra::runtime {

namespace {

float scalarAt(TensorType type, const std::byte* base, int64_t index)
{
    float value;
    convertToFloat(type, base + index * static_cast<int64_t>(byteSize(type)), 1, &value);
    return value;
}

} // namespace

namespace reference {

// Unquantized weights are one contiguous conversion. Quantized rows hold cols·bits/32 words each,
// and element c sits at bits·(c % perWord) from the word's low end. For example, with bits 4, c =
// 11 is in word 1 at shift 12. Each group of groupSize columns has its own scale s and bias b,
// giving s·q + b. With cols 256 and groupSize 64, element (r 2, c 70) uses group 2·4 + 1 = 9.
void dequantizeRows(const MatrixView& w, int64_t first, int64_t count, float* out)
{
    if (!w.quantized) {
        const size_t elementSize = byteSize(w.type);
        convertToFloat(w.type, w.data + first * w.cols * static_cast<int64_t>(elementSize),
            static_cast<size_t>(count * w.cols), out);
        return;
    }
    const int64_t wordsPerRow = w.cols * w.bits / 32;
    const int64_t groupsPerRow = w.cols / w.groupSize;
    const int perWord = 32 / w.bits;
    const uint32_t mask = (1u << w.bits) - 1u;
    for (int64_t r = first; r < first + count; ++r) {
        for (int64_t c = 0; c < w.cols; ++c) {
            const uint32_t word = w.words[r * wordsPerRow + c / perWord];
            const uint32_t q = (word >> (w.bits * (c % perWord))) & mask;
            const int64_t group = r * groupsPerRow + c / w.groupSize;
            const float s = scalarAt(w.scaleType, w.scales, group);
            const float b = scalarAt(w.scaleType, w.biases, group);
            out[(r - first) * w.cols + c] = s * static_cast<float>(q) + b;
        }
    }
}

void matmul(const MatrixView& w, const float* x, int64_t m, float* y)
{
    std::vector<float> row(static_cast<size_t>(w.cols));
    for (int64_t r = 0; r < w.rows; ++r) {
        dequantizeRows(w, r, 1, row.data());
        for (int64_t i = 0; i < m; ++i) {
            double sum = 0;
            for (int64_t c = 0; c < w.cols; ++c)
                sum += static_cast<double>(row[c]) * x[i * w.cols + c];
            y[i * w.rows + r] = static_cast<float>(sum);
        }
    }
}

float dot(const float* a, const float* b, int64_t n)
{
    double sum = 0;
    for (int64_t i = 0; i < n; ++i)
        sum += static_cast<double>(a[i]) * b[i];
    return static_cast<float>(sum);
}

void axpy(float a, const float* x, float* y, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        y[i] += a * x[i];
}

void scale(float* x, float factor, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        x[i] *= factor;
}

void rmsNorm(const float* x, const float* weight, float eps, int64_t n, float* y)
{
    double sum = 0;
    for (int64_t i = 0; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    // Multiplies by 1/sqrt(mean of squares + eps). For x = (3, 4) and eps 0, the mean square is
    // 12.5, so the factor is about 0.283.
    const float inverse = 1.0f / std::sqrt(static_cast<float>(sum / static_cast<double>(n)) + eps);
    for (int64_t i = 0; i < n; ++i)
        y[i] = weight[i] * (x[i] * inverse);
}

void softmax(float* x, int64_t n)
{
    // max_element on an empty range returns an end iterator, which must not be dereferenced.
    if (n <= 0) return;
    // Subtracting the maximum keeps every exp at or below 1, and makes the largest term exactly 1,
    // so the sum is at least 1 and the division is bounded.
    const float maximum = *std::max_element(x, x + n);
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - maximum);
        sum += x[i];
    }
    const float inverse = static_cast<float>(1.0 / sum);
    for (int64_t i = 0; i < n; ++i)
        x[i] *= inverse;
}

// Computes gate · sigmoid(gate) · up for each element.
void siluMultiply(const float* gate, const float* up, int64_t n, float* out)
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

void add(const float* a, const float* b, int64_t n, float* out)
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = a[i] + b[i];
}

// Query i sits at absolute position start + i and attends to key/value rows 0 through start + i,
// which are kvStride apart. With start 5, query 0 sees 6 rows.
void causalAttention(const float* queries, int64_t queryStride, int64_t count, const uint16_t* keys,
    const uint16_t* values, int64_t kvStride, int64_t start, int64_t headDim, float scale, float* out,
    int64_t outStride)
{
    std::vector<float> scores(static_cast<size_t>(start + count));
    std::vector<float> row(static_cast<size_t>(headDim));
    // Every call overwrites the same row buffer, so each pointer is used up by dot or axpy before
    // the next load.
    const auto load = [&](const uint16_t* half) {
        for (int64_t c = 0; c < headDim; ++c)
            row[static_cast<size_t>(c)] = halfToFloat(half[c]);
        return row.data();
    };
    for (int64_t i = 0; i < count; ++i) {
        const int64_t visible = start + i + 1;
        for (int64_t t = 0; t < visible; ++t)
            scores[static_cast<size_t>(t)] = dot(queries + i * queryStride, load(keys + t * kvStride), headDim) * scale;
        softmax(scores.data(), visible);
        float* target = out + i * outStride;
        // Zeroed because axpy only adds into the target.
        std::fill(target, target + headDim, 0.0f);
        for (int64_t t = 0; t < visible; ++t)
            axpy(scores[static_cast<size_t>(t)], load(values + t * kvStride), target, headDim);
    }
}

void floatToHalf(const float* in, int64_t n, uint16_t* out)
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = glintra::runtime::floatToHalf(in[i]);
}

} // namespace reference

// The frequency for pair i is θ^(−2i/headDim). For headDim 4 and θ 10000, pair 1 gets 0.01, and at
// position 50 its angle is 0.5 rad.
void ropeAngles(int64_t position, int64_t headDim, float theta, float* cosines, float* sines)
{
    for (int64_t i = 0; i < headDim / 2; ++i) {
        const double frequency
            = std::pow(static_cast<double>(theta), -2.0 * static_cast<double>(i) / static_cast<double>(headDim));
        const double angle = static_cast<double>(position) * frequency;
        cosines[i] = static_cast<float>(std::cos(angle));
        sines[i] = static_cast<float>(std::sin(angle));
    }
}

// Rotates element i with element i + headDim/2, not adjacent pairs, by that pair's angle, in every
// head.
void applyRope(float* vectors, int64_t heads, int64_t headDim, const float* cosines, const float* sines)
{
    const int64_t half = headDim / 2;
    for (int64_t h = 0; h < heads; ++h) {
        float* v = vectors + h * headDim;
        for (int64_t i = 0; i < half; ++i) {
            const float a = v[i];
            const float b = v[i + half];
            v[i] = a * cosines[i] - b * sines[i];
            v[i + half] = b * cosines[i] + a * sines[i];
        }
    }
}

} // namespace glintra::runtime
