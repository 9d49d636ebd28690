// Decode products of 4-bit weights on the CPU's byte dot-product instruction. Highway (1.0.3)
// has no u8 × i8 dot product, so the kernels are written with intrinsics for the two instruction
// sets that have it (AVX-512 VNNI, AVX-VNNI), each compiled for its set alone and taken only when
// the CPU reports it.
#include "runtime/Int8Kernels.h"

#include "runtime/Error.h"
#include "runtime/Weights.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace glintra::runtime {

namespace {

// The odd elements of a chunk follow its 64 even ones.
constexpr int64_t kChunkHalf = int8::kChunkElements / 2;
// Rows per pass of the kernels: their sums stay in registers and the input is loaded once for all.
constexpr int kPassRows = 8;
// Zeros after a row's last group scale, so that whole-vector reads past it stay in the buffer
// (a 512-bit vector of floats).
constexpr int64_t kScalePadding = 16;
// Bytes per cache line, the prefetch step.
constexpr size_t kCacheLine = 64;

// Per group: the scale that maps the largest magnitude to 127, and its inverse (0 for a zero group).
struct GroupScale {
    float scale, inverse;
};

GroupScale groupScale(float largest)
{
    if (largest <= 0.0f) return { 0.0f, 0.0f };
    return { largest / int8::kLargest, int8::kLargest / largest };
}

void prepare(int64_t cols, int groupSize, int8::QuantizedInput& out)
{
    const int64_t chunks = (cols + int8::kChunkElements - 1) / int8::kChunkElements;
    out.cols = cols;
    out.groupSize = groupSize;
    out.values.resize(static_cast<size_t>(chunks * int8::kChunkElements));
    out.scales.resize(static_cast<size_t>(cols / groupSize));
    out.groupSums.resize(static_cast<size_t>(cols / groupSize));
    // The padding of a last, partial chunk: zeros meet whatever the weights' masked lanes hold.
    const int64_t filled = cols / 2;
    const int64_t tail = chunks * int8::kChunkElements - cols;
    if (tail > 0) {
        int8_t* last = out.values.data() + (chunks - 1) * int8::kChunkElements;
        const int64_t used = filled - (chunks - 1) * int8::kChunkElements / 2;
        std::fill(last + used, last + int8::kChunkElements / 2, int8_t { 0 });
        std::fill(last + int8::kChunkElements / 2 + used, last + int8::kChunkElements, int8_t { 0 });
    }
}

// The position of element c of the input in QuantizedInput::values.
int64_t slotOf(int64_t c)
{
    const int64_t chunk = c / int8::kChunkElements, within = c % int8::kChunkElements;
    return chunk * int8::kChunkElements + (within % 2) * kChunkHalf + within / 2;
}

// The unit the kernels use; a limit lowers it for the whole process.
std::atomic<int8::Unit> limit { int8::Unit::avx512Vnni };

} // namespace

namespace reference {

void quantizeInt8(const float* x, int64_t cols, int groupSize, int8::QuantizedInput& out)
{
    prepare(cols, groupSize, out);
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
        out.scales[static_cast<size_t>(g)] = s.scale;
        out.groupSums[static_cast<size_t>(g)] = s.scale * static_cast<float>(sum);
    }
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
            const auto gi = static_cast<size_t>(g);
            sum += static_cast<double>(scales[gi]) * input.scales[gi] * static_cast<double>(dot)
                + static_cast<double>(biases[gi]) * input.groupSums[gi];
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

bool supported(Unit unit)
{
#if defined(__x86_64__)
    switch (unit) {
    case Unit::none:
        return true;
    case Unit::avxVnni:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c")
            && __builtin_cpu_supports("avxvnni");
    case Unit::avx512Vnni:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
            && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")
            && __builtin_cpu_supports("avx512vnni");
    }
    return false;
#else
    return unit == Unit::none;
#endif
}

Unit unit()
{
    static const bool wide = supported(Unit::avx512Vnni), narrow = supported(Unit::avxVnni);
    const Unit allowed = limit.load(std::memory_order_relaxed);
    if (allowed == Unit::avx512Vnni && wide) return Unit::avx512Vnni;
    if (allowed != Unit::none && narrow) return Unit::avxVnni;
    return Unit::none;
}

void limitTo(Unit unit) { limit.store(unit, std::memory_order_relaxed); }

const char* nameOf(Unit unit)
{
    switch (unit) {
    case Unit::avxVnni:
        return "AVX-VNNI";
    case Unit::avx512Vnni:
        return "AVX-512 VNNI";
    case Unit::none:
        break;
    }
    return "float32 (no byte dot product)";
}

} // namespace int8

#if defined(__x86_64__)
// GCC 12's own AVX-512 headers trip these (their "undefined" pass-through operands).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// What a pass of rows needs besides the packed words: per row and group the weight scale times
// the input's scale (zeros after the last group, for whole-vector reads), and per row
// Σ bias · input group sum, which starts its sum.
struct PassParameters {
    std::vector<float> scales; // [kPassRows, groups + kScalePadding]
    float biasTerms[kPassRows];
    int64_t stride = 0;
    const float* row(int r) const { return scales.data() + r * stride; }
};

// Rows [first, first + count) through prepareRow(scales, biases, groups, target) → bias term,
// while the scales and biases of the next pass are fetched.
template <typename PrepareRow>
void passParameters(const MatrixView& w, int64_t first, int count, PassParameters& out, PrepareRow prepareRow)
{
    const int64_t groups = w.cols / w.groupSize;
    const size_t parameterBytes = byteSize(w.scaleType);
    if (out.stride != groups + kScalePadding) {
        out.stride = groups + kScalePadding;
        out.scales.assign(static_cast<size_t>(kPassRows * out.stride), 0.0f);
    }
    const size_t bytes = static_cast<size_t>(count * groups) * parameterBytes;
    const size_t next = static_cast<size_t>((first + count) * groups) * parameterBytes;
    if (first + 2 * count <= w.rows)
        for (size_t line = 0; line < bytes; line += kCacheLine) {
            _mm_prefetch(reinterpret_cast<const char*>(w.scales + next + line), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(w.biases + next + line), _MM_HINT_T0);
        }
    for (int r = 0; r < count; ++r) {
        const size_t offset = static_cast<size_t>((first + r) * groups) * parameterBytes;
        out.biasTerms[r] = prepareRow(w.scales + offset, w.biases + offset, groups, out.scales.data() + r * out.stride);
    }
}

// A kernel for one pass of 8, 4 or 1 rows from `first` on.
using PassKernel
    = void (*)(const MatrixView& w, const int8::QuantizedInput& x, float* y, int64_t first, PassParameters& p);

// Rows [first, last) in passes of eight, then four, then one.
void inPasses(const MatrixView& w, const int8::QuantizedInput& x, float* y, int64_t first, int64_t last,
    PassKernel eight, PassKernel four, PassKernel one)
{
    thread_local PassParameters parameters;
    int64_t r = first;
    for (; r + kPassRows <= last; r += kPassRows)
        eight(w, x, y, r, parameters);
    for (; r + 4 <= last; r += 4)
        four(w, x, y, r, parameters);
    for (; r < last; ++r)
        one(w, x, y, r, parameters);
}

} // namespace

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,f16c,fma")

namespace {

// Values [i, i + 16) of float16/bfloat16/float32 values as float32 (lanes outside `mask` zero).
inline __attribute__((always_inline)) __m512 toFloats512(
    TensorType type, const std::byte* source, int64_t i, __mmask16 mask)
{
    if (type == TensorType::f32) return _mm512_maskz_loadu_ps(mask, source + 4 * i);
    const __m256i halves = _mm256_maskz_loadu_epi16(mask, source + 2 * i);
    if (type == TensorType::f16) return _mm512_cvtph_ps(halves);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(halves), 16));
}

// Σ bias · input group sum of one row.
float biasTerm512(TensorType type, const std::byte* biases, int64_t groups, const int8::QuantizedInput& x)
{
    __m512 term = _mm512_setzero_ps();
    for (int64_t i = 0; i < groups; i += 16) {
        const auto mask = static_cast<__mmask16>(groups - i >= 16 ? 0xffffu : (1u << (groups - i)) - 1u);
        term = _mm512_fmadd_ps(
            toFloats512(type, biases, i, mask), _mm512_maskz_loadu_ps(mask, x.groupSums.data() + i), term);
    }
    return _mm512_reduce_add_ps(term);
}

void quantizeAvx512(const float* x, int64_t cols, int groupSize, int8::QuantizedInput& out)
{
    prepare(cols, groupSize, out);
    const int64_t groups = cols / groupSize;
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
                reinterpret_cast<__m128i*>(out.values.data() + slot + kChunkHalf), _mm512_cvtepi32_epi8(odd));
            sum = _mm512_add_epi32(sum, _mm512_add_epi32(even, odd));
        }
        out.scales[static_cast<size_t>(g)] = s.scale;
        out.groupSums[static_cast<size_t>(g)] = s.scale * static_cast<float>(_mm512_reduce_add_epi32(sum));
    }
}

// R rows from `first` on: per 64-byte block of packed weights (128 elements) the low and the high
// nibbles meet the input's even and odd bytes in two dot-product instructions; the int32 lane sums
// are scaled by the weights' group scale times the input's group scale, read sixteen groups at a
// time into registers beside the sums, and each row's bias term is added to its reduced sum.
template <int R>
void rowsAvx512(const MatrixView& w, const int8::QuantizedInput& x, float* y, int64_t first, PassParameters&)
{
    const int64_t wordsPerRow = w.cols / 8;
    const int64_t groups = w.cols / w.groupSize;
    const int64_t chunks = (wordsPerRow + int8::kChunkWords - 1) / int8::kChunkWords;
    const int64_t fullChunks = wordsPerRow / int8::kChunkWords;
    const auto tailMask = static_cast<__mmask16>((1u << (wordsPerRow % int8::kChunkWords)) - 1u);
    const int64_t groupsPerChunk = int8::kChunkElements / w.groupSize;
    // The chunks whose group scales one vector of sixteen holds.
    const int64_t windowChunks = 16 / groupsPerChunk;
    const size_t rowParameters = static_cast<size_t>(groups) * byteSize(w.scaleType);
    const std::byte* scales = w.scales + static_cast<size_t>(first) * rowParameters;
    const std::byte* biases = w.biases + static_cast<size_t>(first) * rowParameters;
    // The scales and biases of the next pass, while this one runs.
    if (first + 2 * R <= w.rows)
        for (size_t line = 0; line < R * rowParameters; line += kCacheLine) {
            _mm_prefetch(reinterpret_cast<const char*>(scales + R * rowParameters + line), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(biases + R * rowParameters + line), _MM_HINT_T0);
        }
    float biasTerms[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        biasTerms[r] = biasTerm512(w.scaleType, biases + r * rowParameters, groups, x);
    // Lane l of a chunk belongs to the chunk's group 8l / groupSize.
    const __m512i laneGroup = _mm512_srli_epi32(
        _mm512_slli_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), 3),
        static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(w.groupSize))));
    const __m512i nextChunk = _mm512_set1_epi32(static_cast<int>(groupsPerChunk));
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    __m512 sums[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        sums[r] = _mm512_setzero_ps();
    // Row r's words lie r strides after the first row's.
    const uint32_t* words = w.words + first * wordsPerRow;
    const int8_t* input = x.values.data();
    for (int64_t k0 = 0; k0 < chunks; k0 += windowChunks) {
        // Weight scale times input scale for the window's groups (zeros after the last group).
        const int64_t g0 = k0 * groupsPerChunk;
        const auto mask = static_cast<__mmask16>(groups - g0 >= 16 ? 0xffffu : (1u << (groups - g0)) - 1u);
        const __m512 inputScales = _mm512_maskz_loadu_ps(mask, x.scales.data() + g0);
        __m512 window[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
            window[r] = _mm512_mul_ps(toFloats512(w.scaleType, scales + r * rowParameters, g0, mask), inputScales);
        __m512i lanes = laneGroup;
        const int64_t end = std::min(chunks, k0 + windowChunks);
        for (int64_t k = k0; k < end; ++k, lanes = _mm512_add_epi32(lanes, nextChunk)) {
            const bool tail = k >= fullChunks;
            const __m512i even = _mm512_loadu_si512(input + k * int8::kChunkElements);
            const __m512i odd = _mm512_loadu_si512(input + k * int8::kChunkElements + kChunkHalf);
            const uint32_t* block = words + k * int8::kChunkWords;
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const uint32_t* rowWords = block + r * wordsPerRow;
                // The same place in the next pass: each row is a short stream the hardware does not
                // pick up in time.
                _mm_prefetch(reinterpret_cast<const char*>(rowWords + R * wordsPerRow), _MM_HINT_T0);
                const __m512i packed
                    = tail ? _mm512_maskz_loadu_epi32(tailMask, rowWords) : _mm512_loadu_si512(rowWords);
                const __m512i low = _mm512_and_si512(packed, nibble);
                const __m512i high = _mm512_and_si512(_mm512_srli_epi16(packed, 4), nibble);
                const __m512i dot
                    = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), low, even), high, odd);
                sums[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_permutexvar_ps(lanes, window[r]), sums[r]);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        y[first + r] = _mm512_reduce_add_ps(sums[r]) + biasTerms[r];
}

} // namespace

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avxvnni,fma,f16c")

namespace {

// Values [i, i + 8) of float16/bfloat16/float32 values as float32.
inline __attribute__((always_inline)) __m256 toFloats256(TensorType type, const std::byte* source, int64_t i)
{
    if (type == TensorType::f32) return _mm256_loadu_ps(reinterpret_cast<const float*>(source) + i);
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * i));
    if (type == TensorType::f16) return _mm256_cvtph_ps(halves);
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(halves), 16));
}

// Eight int32 values in [-127, 127] as eight bytes at `target`.
inline __attribute__((always_inline)) void storeBytes(__m256i values, int8_t* target)
{
    const __m256i words = _mm256_packs_epi32(values, values); // per 128-bit half: v0..3 v0..3 (int16)
    const __m256i bytes = _mm256_packs_epi16(words, words); // per half: v0..3 repeated (int8)
    const __m256i joined = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(target), _mm256_castsi256_si128(joined));
}

float horizontalSum(__m256 v)
{
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

// One row's scales times the input's group scales into `target` (whole vectors of eight: the
// lanes after the last group are zeros), and Σ bias · input group sum; the last groups come
// from zero-padded copies.
float prepareRow256(TensorType type, const std::byte* scales, const std::byte* biases, int64_t groups,
    const int8::QuantizedInput& x, float* target)
{
    __m256 term = _mm256_setzero_ps();
    const auto step = [&](const std::byte* scale, const std::byte* bias, const float* inputScales,
        const float* inputSums, float* out) __attribute__((always_inline))
    {
        _mm256_storeu_ps(out, _mm256_mul_ps(toFloats256(type, scale, 0), _mm256_loadu_ps(inputScales)));
        term = _mm256_fmadd_ps(toFloats256(type, bias, 0), _mm256_loadu_ps(inputSums), term);
    };
    const size_t bytes = byteSize(type);
    int64_t i = 0;
    for (; i + 8 <= groups; i += 8)
        step(scales + static_cast<size_t>(i) * bytes, biases + static_cast<size_t>(i) * bytes, x.scales.data() + i,
            x.groupSums.data() + i, target + i);
    if (i < groups) {
        // The table has room for whole vectors after the last group; the padding stays zero.
        alignas(32) std::byte scale[32] {}, bias[32] {};
        alignas(32) float inputScales[8] {}, inputSums[8] {};
        const auto n = static_cast<size_t>(groups - i);
        std::memcpy(scale, scales + static_cast<size_t>(i) * bytes, n * bytes);
        std::memcpy(bias, biases + static_cast<size_t>(i) * bytes, n * bytes);
        std::memcpy(inputScales, x.scales.data() + i, n * sizeof(float));
        std::memcpy(inputSums, x.groupSums.data() + i, n * sizeof(float));
        step(scale, bias, inputScales, inputSums, target + i);
    }
    return horizontalSum(term);
}

void quantizeAvx2(const float* x, int64_t cols, int groupSize, int8::QuantizedInput& out)
{
    prepare(cols, groupSize, out);
    const int64_t groups = cols / groupSize;
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    for (int64_t g = 0; g < groups; ++g) {
        const float* source = x + g * groupSize;
        __m256 largest = _mm256_setzero_ps();
        for (int64_t c = 0; c < groupSize; c += 8)
            largest = _mm256_max_ps(largest, _mm256_andnot_ps(signBit, _mm256_loadu_ps(source + c)));
        __m128 top = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
        top = _mm_max_ps(top, _mm_movehl_ps(top, top));
        top = _mm_max_ss(top, _mm_movehdup_ps(top));
        const GroupScale s = groupScale(_mm_cvtss_f32(top));
        const __m256 inverse = _mm256_set1_ps(s.inverse);
        __m256i sum = _mm256_setzero_si256();
        for (int64_t c = 0; c < groupSize; c += 16) {
            const __m256 a = _mm256_loadu_ps(source + c), b = _mm256_loadu_ps(source + c + 8);
            // Even and odd elements of the 16, in order.
            const __m256 even = _mm256_castpd_ps(
                _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xd8));
            const __m256 odd = _mm256_castpd_ps(
                _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 0xd8));
            const __m256i evenValues = _mm256_cvtps_epi32(_mm256_mul_ps(even, inverse));
            const __m256i oddValues = _mm256_cvtps_epi32(_mm256_mul_ps(odd, inverse));
            const int64_t slot = slotOf(g * groupSize + c);
            storeBytes(evenValues, out.values.data() + slot);
            storeBytes(oddValues, out.values.data() + slot + kChunkHalf);
            sum = _mm256_add_epi32(sum, _mm256_add_epi32(evenValues, oddValues));
        }
        const __m128i pairs = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        const __m128i quads = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, _MM_SHUFFLE(1, 0, 3, 2)));
        const int total = _mm_cvtsi128_si32(_mm_add_epi32(quads, _mm_shuffle_epi32(quads, _MM_SHUFFLE(2, 3, 0, 1))));
        out.scales[static_cast<size_t>(g)] = s.scale;
        out.groupSums[static_cast<size_t>(g)] = s.scale * static_cast<float>(total);
    }
}

// The 256-bit form: each 64-byte block goes as two halves of eight words (64 elements), whose even
// and odd elements are the halves of the input's even and odd bytes.
template <int R>
void rowsAvx2(const MatrixView& w, const int8::QuantizedInput& x, float* y, int64_t first, PassParameters& p)
{
    const int64_t wordsPerRow = w.cols / 8;
    const int64_t halves = (wordsPerRow + 7) / 8;
    const int64_t fullHalves = wordsPerRow / 8;
    const __m256i tailMask = _mm256_cmpgt_epi32(
        _mm256_set1_epi32(static_cast<int>(wordsPerRow % 8)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    passParameters(
        w, first, R, p, [&](const std::byte* scales, const std::byte* biases, int64_t groups, float* target) {
            return prepareRow256(w.scaleType, scales, biases, groups, x, target);
        });
    // Lane l of half h belongs to group 64h / groupSize + 8l / groupSize (of the half's chunk).
    const int shift = __builtin_ctz(static_cast<unsigned>(w.groupSize));
    const __m256i laneGroup = _mm256_srli_epi32(_mm256_setr_epi32(0, 8, 16, 24, 32, 40, 48, 56), shift);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    __m256 sums[R];
    const uint32_t* rows[R];
    const float* scales[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        sums[r] = _mm256_setzero_ps();
        rows[r] = w.words + (first + r) * wordsPerRow;
        scales[r] = p.row(r);
    }
    const int8_t* input = x.values.data();
    const auto half = [&](int64_t h, bool tail) __attribute__((always_inline))
    {
        const int8_t* block = input + (h / 2) * int8::kChunkElements + (h % 2) * 32;
        const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
        const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + kChunkHalf));
        const int64_t group = (h * 64) >> shift;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const uint32_t* words = rows[r] + h * 8;
            _mm_prefetch(reinterpret_cast<const char*>(words + R * wordsPerRow), _MM_HINT_T0);
            const __m256i packed = tail ? _mm256_maskload_epi32(reinterpret_cast<const int*>(words), tailMask)
                                        : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
            const __m256i low = _mm256_and_si256(packed, nibble);
            const __m256i high = _mm256_and_si256(_mm256_srli_epi16(packed, 4), nibble);
            const __m256i dot
                = _mm256_dpbusd_avx_epi32(_mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), low, even), high, odd);
            const __m256 scale = _mm256_permutevar8x32_ps(_mm256_loadu_ps(scales[r] + group), laneGroup);
            sums[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), scale, sums[r]);
        }
    };
    for (int64_t h = 0; h < fullHalves; ++h)
        half(h, false);
    if (fullHalves < halves) half(fullHalves, true);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        y[first + r] = horizontalSum(sums[r]) + p.biasTerms[r];
}

} // namespace

#pragma GCC pop_options
#pragma GCC diagnostic pop
#endif

namespace int8 {

void quantize(const float* x, int64_t cols, int groupSize, QuantizedInput& out)
{
#if defined(__x86_64__)
    switch (unit()) {
    case Unit::avx512Vnni:
        quantizeAvx512(x, cols, groupSize, out);
        return;
    case Unit::avxVnni:
        quantizeAvx2(x, cols, groupSize, out);
        return;
    case Unit::none:
        break;
    }
#endif
    reference::quantizeInt8(x, cols, groupSize, out);
}

void rows(const MatrixView& w, const QuantizedInput& x, float* y, int64_t first, int64_t last)
{
#if defined(__x86_64__)
    switch (unit()) {
    case Unit::avx512Vnni:
        inPasses(w, x, y, first, last, rowsAvx512<kPassRows>, rowsAvx512<4>, rowsAvx512<1>);
        return;
    case Unit::avxVnni:
        inPasses(w, x, y, first, last, rowsAvx2<kPassRows>, rowsAvx2<4>, rowsAvx2<1>);
        return;
    case Unit::none:
        break;
    }
#endif
    (void)w, (void)x, (void)y, (void)first, (void)last;
    throw Error("int8 matrix-vector products need a byte dot-product unit (AVX-512 VNNI or AVX-VNNI)");
}

} // namespace int8

} // namespace glintra::runtime
