// Decode products of 4-bit weights on the CPU's byte dot-product instruction. Highway (1.0.3)
// has no u8 × i8 dot product, so the kernel is written with intrinsics for the one instruction
// set that has it here, compiled for that set alone and taken only when the CPU reports it.
#include "runtime/Int8Kernels.h"

#include "runtime/Weights.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace glintra::runtime {

namespace {

constexpr float int8Largest = 127.0f;
// The odd elements of a chunk follow its 64 even ones.
constexpr int64_t chunkHalf = int8::chunkElements / 2;
// How far ahead of the current block each row's weights are prefetched (2 KiB).
constexpr int64_t prefetchWords = 512;

// Per group: the scale that maps the largest magnitude to 127, and its inverse (0 for a zero group).
struct GroupScale {
    float scale, inverse;
};

GroupScale groupScale(float largest)
{
    if (largest <= 0.0f) return { 0.0f, 0.0f };
    return { largest / int8Largest, int8Largest / largest };
}

void prepare(int64_t cols, int groupSize, int8::QuantizedInput& out)
{
    const int64_t chunks = (cols + int8::chunkElements - 1) / int8::chunkElements;
    out.cols = cols;
    out.groupSize = groupSize;
    out.values.resize(static_cast<size_t>(chunks * int8::chunkElements));
    out.laneScales.resize(static_cast<size_t>(chunks * int8::chunkLanes));
    out.groupSums.resize(static_cast<size_t>(cols / groupSize));
    // The padding of a last, partial chunk: zeros meet whatever the weights' masked lanes hold.
    const int64_t filled = cols / 2;
    const int64_t tail = chunks * int8::chunkElements - cols;
    if (tail > 0) {
        int8_t* last = out.values.data() + (chunks - 1) * int8::chunkElements;
        const int64_t used = filled - (chunks - 1) * int8::chunkElements / 2;
        std::fill(last + used, last + int8::chunkElements / 2, int8_t { 0 });
        std::fill(last + int8::chunkElements / 2 + used, last + int8::chunkElements, int8_t { 0 });
    }
}

// Lane l of chunk k covers elements 128k + 8l … 128k + 8l + 7, all in one group.
void fillLaneScales(const std::vector<float>& scales, int8::QuantizedInput& out)
{
    const auto lanes = static_cast<int64_t>(out.laneScales.size());
    for (int64_t lane = 0; lane < lanes; ++lane) {
        const int64_t element = lane * (int8::chunkElements / int8::chunkLanes);
        out.laneScales[static_cast<size_t>(lane)]
            = element < out.cols ? scales[static_cast<size_t>(element / out.groupSize)] : 0.0f;
    }
}

// The position of element c of the input in QuantizedInput::values.
int64_t slotOf(int64_t c)
{
    const int64_t chunk = c / int8::chunkElements, within = c % int8::chunkElements;
    return chunk * int8::chunkElements + (within % 2) * chunkHalf + within / 2;
}

} // namespace

namespace reference {

void quantizeInt8(const float* x, int64_t cols, int groupSize, int8::QuantizedInput& out)
{
    prepare(cols, groupSize, out);
    std::vector<float> scales(static_cast<size_t>(cols / groupSize));
    for (int64_t g = 0; g < cols / groupSize; ++g) {
        float largest = 0;
        for (int64_t c = g * groupSize; c < (g + 1) * groupSize; ++c)
            largest = std::max(largest, std::fabs(x[c]));
        const GroupScale s = groupScale(largest);
        int64_t sum = 0;
        for (int64_t c = g * groupSize; c < (g + 1) * groupSize; ++c) {
            const auto q = static_cast<int8_t>(std::nearbyint(x[c] * s.inverse));
            out.values[static_cast<size_t>(slotOf(c))] = q;
            sum += q;
        }
        scales[static_cast<size_t>(g)] = s.scale;
        out.groupSums[static_cast<size_t>(g)] = s.scale * static_cast<float>(sum);
    }
    fillLaneScales(scales, out);
}

void matvecInt8(const MatrixView& w, const float* x, float* y)
{
    int8::QuantizedInput input;
    quantizeInt8(x, w.cols, w.groupSize, input);
    const int64_t groups = w.cols / w.groupSize, wordsPerRow = w.cols / 8;
    std::vector<float> scales(static_cast<size_t>(groups)), biases(scales.size());
    const size_t parameterBytes = byteSize(w.scaleType);
    for (int64_t r = 0; r < w.rows; ++r) {
        convertToFloat(w.scaleType, w.scales + static_cast<size_t>(r * groups) * parameterBytes,
            static_cast<size_t>(groups), scales.data());
        convertToFloat(w.scaleType, w.biases + static_cast<size_t>(r * groups) * parameterBytes,
            static_cast<size_t>(groups), biases.data());
        double sum = 0;
        for (int64_t g = 0; g < groups; ++g) {
            int64_t dot = 0;
            for (int64_t c = g * w.groupSize; c < (g + 1) * w.groupSize; ++c) {
                const uint32_t q = (w.words[r * wordsPerRow + c / 8] >> (4 * (c % 8))) & 0xfu;
                dot += static_cast<int64_t>(q) * input.values[static_cast<size_t>(slotOf(c))];
            }
            const float inputScale = input.laneScales[static_cast<size_t>(g * w.groupSize / 8)];
            sum += static_cast<double>(scales[static_cast<size_t>(g)]) * inputScale * static_cast<double>(dot)
                + static_cast<double>(biases[static_cast<size_t>(g)]) * input.groupSums[static_cast<size_t>(g)];
        }
        y[r] = static_cast<float>(sum);
    }
}

} // namespace reference

namespace int8 {

bool suits(const MatrixView& w)
{
    return w.quantized && w.bits == 4 && (w.groupSize == 32 || w.groupSize == 64 || w.groupSize == 128)
        && w.cols % w.groupSize == 0;
}

bool available()
{
#if defined(__x86_64__)
    static const bool present = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    return present;
#else
    return false;
#endif
}

} // namespace int8

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,f16c,fma")
// GCC 12's own AVX-512 headers trip these (their "undefined" pass-through operands).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// n float16/bfloat16/float32 values as float32, 16 at a time (the last ones masked).
inline __attribute__((always_inline)) void toFloats(TensorType type, const std::byte* source, int64_t n, float* out)
{
    for (int64_t i = 0; i < n; i += 16) {
        const auto mask = static_cast<__mmask16>(n - i >= 16 ? 0xffffu : (1u << (n - i)) - 1u);
        if (type == TensorType::f32) {
            _mm512_storeu_ps(out + i, _mm512_maskz_loadu_ps(mask, source + 4 * i));
            continue;
        }
        const __m256i halves = _mm256_maskz_loadu_epi16(mask, source + 2 * i);
        if (type == TensorType::f16)
            _mm512_storeu_ps(out + i, _mm512_cvtph_ps(halves));
        else
            _mm512_storeu_ps(out + i, _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(halves), 16)));
    }
}

void quantizeAvx512(const float* x, int64_t cols, int groupSize, int8::QuantizedInput& out)
{
    prepare(cols, groupSize, out);
    const int64_t groups = cols / groupSize;
    thread_local std::vector<float> scales;
    scales.resize(static_cast<size_t>(groups));
    // Even and odd elements of 32 in a row (groups are whole multiples of 32).
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
    for (int64_t g = 0; g < groups; ++g) {
        const float* source = x + g * groupSize;
        __m512 largest = _mm512_setzero_ps();
        for (int64_t c = 0; c < groupSize; c += 16)
            largest = _mm512_max_ps(largest, _mm512_abs_ps(_mm512_loadu_ps(source + c)));
        const GroupScale s = groupScale(_mm512_reduce_max_ps(largest));
        const __m512 inverse = _mm512_set1_ps(s.inverse);
        __m512i sum = _mm512_setzero_si512();
        for (int64_t c = 0; c < groupSize; c += 32) {
            const __m512 a = _mm512_loadu_ps(source + c), b = _mm512_loadu_ps(source + c + 16);
            const __m512i even = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_permutex2var_ps(a, evens, b), inverse));
            const __m512i odd = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_permutex2var_ps(a, odds, b), inverse));
            const int64_t slot = slotOf(g * groupSize + c);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out.values.data() + slot), _mm512_cvtepi32_epi8(even));
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(out.values.data() + slot + chunkHalf), _mm512_cvtepi32_epi8(odd));
            sum = _mm512_add_epi32(sum, _mm512_add_epi32(even, odd));
        }
        scales[static_cast<size_t>(g)] = s.scale;
        out.groupSums[static_cast<size_t>(g)] = s.scale * static_cast<float>(_mm512_reduce_add_epi32(sum));
    }
    fillLaneScales(scales, out);
}

// R rows from `first` on: per 64-byte block of packed weights (128 elements) the low and the high
// nibbles meet the input's even and odd bytes in two dot-product instructions; the int32 lane sums
// are scaled by the weights' group scale times the input's group scale, read from the row's scales
// converted at its start. The group biases meet the input's group sums once per row.
template <int R> void rowsAvx512(const MatrixView& w, const int8::QuantizedInput& x, float* y, int64_t first)
{
    const int64_t wordsPerRow = w.cols / 8;
    const int64_t chunks = (wordsPerRow + int8::chunkLanes - 1) / int8::chunkLanes;
    const int64_t fullChunks = wordsPerRow / int8::chunkLanes;
    const auto tailMask = static_cast<__mmask16>((1u << (wordsPerRow % int8::chunkLanes)) - 1u);
    const int64_t groups = w.cols / w.groupSize;
    const int64_t groupsPerChunk = int8::chunkElements / w.groupSize;
    const int64_t padded = groups + 16;
    const size_t parameterBytes = byteSize(w.scaleType);
    thread_local std::vector<float> parameters;
    parameters.resize(static_cast<size_t>(2 * R * padded));
    for (int r = 0; r < R; ++r) {
        float* scales = parameters.data() + 2 * r * padded;
        float* biases = scales + padded;
        const size_t offset = static_cast<size_t>((first + r) * groups) * parameterBytes;
        toFloats(w.scaleType, w.scales + offset, groups, scales);
        toFloats(w.scaleType, w.biases + offset, groups, biases);
        std::fill(scales + groups, scales + padded, 0.0f);
        std::fill(biases + groups, biases + padded, 0.0f);
    }
    // Lane l of a chunk belongs to the chunk's group 8l / groupSize.
    const __m512i laneGroup
        = _mm512_srli_epi32(_mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                _mm512_set1_epi32(8)),
            static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(w.groupSize))));
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512i zero = _mm512_setzero_si512();
    __m512 sums[R];
    const uint32_t* rows[R];
    for (int r = 0; r < R; ++r) {
        sums[r] = _mm512_setzero_ps();
        rows[r] = w.words + (first + r) * wordsPerRow;
    }
    for (int64_t k = 0; k < chunks; ++k) {
        const __m512i even = _mm512_loadu_si512(x.values.data() + k * int8::chunkElements);
        const __m512i odd = _mm512_loadu_si512(x.values.data() + k * int8::chunkElements + chunkHalf);
        const __m512 inputScales = _mm512_loadu_ps(x.laneScales.data() + k * int8::chunkLanes);
        for (int r = 0; r < R; ++r) {
            const uint32_t* words = rows[r] + k * int8::chunkLanes;
            _mm_prefetch(reinterpret_cast<const char*>(words + prefetchWords), _MM_HINT_T0);
            const __m512i packed
                = k < fullChunks ? _mm512_loadu_si512(words) : _mm512_maskz_loadu_epi32(tailMask, words);
            const __m512i low = _mm512_and_si512(packed, nibble);
            const __m512i high = _mm512_and_si512(_mm512_srli_epi16(packed, 4), nibble);
            const __m512i dot = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, low, even), high, odd);
            const float* scales = parameters.data() + 2 * r * padded + k * groupsPerChunk;
            const __m512 weightScales = _mm512_permutexvar_ps(laneGroup, _mm512_loadu_ps(scales));
            sums[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_mul_ps(weightScales, inputScales), sums[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        const float* biases = parameters.data() + (2 * r + 1) * padded;
        __m512 biasSum = _mm512_setzero_ps();
        int64_t g = 0;
        for (; g + 16 <= groups; g += 16)
            biasSum = _mm512_fmadd_ps(_mm512_loadu_ps(biases + g), _mm512_loadu_ps(x.groupSums.data() + g), biasSum);
        if (g < groups) {
            const auto mask = static_cast<__mmask16>((1u << (groups - g)) - 1u);
            biasSum = _mm512_fmadd_ps(
                _mm512_loadu_ps(biases + g), _mm512_maskz_loadu_ps(mask, x.groupSums.data() + g), biasSum);
        }
        y[first + r] = _mm512_reduce_add_ps(sums[r]) + _mm512_reduce_add_ps(biasSum);
    }
}

} // namespace

#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

namespace int8 {

void quantize(const float* x, int64_t cols, int groupSize, QuantizedInput& out)
{
#if defined(__x86_64__)
    if (available()) {
        quantizeAvx512(x, cols, groupSize, out);
        return;
    }
#endif
    reference::quantizeInt8(x, cols, groupSize, out);
}

void rows(const MatrixView& w, const QuantizedInput& x, float* y, int64_t first, int64_t last)
{
#if defined(__x86_64__)
    int64_t r = first;
    for (; r + 4 <= last; r += 4)
        rowsAvx512<4>(w, x, y, r);
    for (; r < last; ++r)
        rowsAvx512<1>(w, x, y, r);
#else
    (void)w, (void)x, (void)y, (void)first, (void)last;
#endif
}

} // namespace int8

} // namespace glintra::runtime
