#pragma once

#include "runtime/Kernels.h"

#include <cstdint>
#include <vector>

namespace glintra::runtime::int8 {

// One input vector rounded to int8 with a scale per weight group, laid out for products with
// 4-bit weights on the CPU's byte dot-product instruction (u8 × i8 summed in fours into int32):
// a 64-byte block of packed weights holds 128 elements, the low nibbles the even ones and the
// high nibbles the odd ones, so the input's even and odd elements of each 128 go apart.
struct QuantizedInput {
    int64_t cols = 0;
    int groupSize = 0;
    std::vector<int8_t> values; // [chunks, 2, 64]: per 128 elements the even ones, then the odd ones; zero-padded
    std::vector<float> scales; // [groups]: the scale of each group's rounded values
    std::vector<float> groupSums; // [groups]: scale · Σ rounded values, which meet the weights' group biases
};

constexpr int64_t kChunkElements = 128;
constexpr int64_t kChunkWords = 16;
// The largest magnitude of a symmetric int8 value.
constexpr float kLargest = 127.0f;

// The byte dot product the kernels run on: none (the float path), AVX-VNNI's 256-bit form (most
// recent laptops) or AVX-512 VNNI.
enum class Unit { none, avxVnni, avx512Vnni };

// Weights the integer products take: 4-bit with groups of 32, 64 or 128.
bool suits(const MatrixView& w);
// Whether the CPU has `unit`.
bool supported(Unit unit);
// The unit in use: the best the CPU has unless limited (instruction-set limits, tests).
Unit unit();
void limitTo(Unit unit);
inline bool available() { return unit() != Unit::none; }
const char* nameOf(Unit unit);

// Quantizes x[cols] (vectorised where available; the same rounding either way).
void quantize(const float* x, int64_t cols, int groupSize, QuantizedInput& out);
// y[r] for rows [first, last) of w against the quantized input, eight rows per pass. Throws
// where the CPU has no byte dot-product unit (available() says whether it has one).
void rows(const MatrixView& w, const QuantizedInput& x, float* y, int64_t first, int64_t last);

} // namespace glintra::runtime::int8

namespace glintra::runtime::reference {
// The plain integer product: x rounded per group as int8::quantize does, exact integer sums per
// group, then scales and biases.
void quantizeInt8(const float* x, int64_t cols, int groupSize, int8::QuantizedInput& out);
void matvecInt8(const MatrixView& w, const float* x, float* y);
} // namespace glintra::runtime::reference
