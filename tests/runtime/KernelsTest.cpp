/*
 * Checks the runtime's fast kernels against the plain `reference` versions, and checks the
 * `Scratch` leases and the `ThreadPool`. The kernels covered are quantized and float matrix
 * products, the int8 byte dot-product path, vector kernels, half conversions and grouped-head
 * attention. Matrix inputs come from `randomValues` with fixed seeds and are wrapped in a
 * `MatrixView` whose bytes a `TestMatrix` owns. Results are compared in one of two ways: element
 * by element with a tolerance that grows with the expected value, or by relative error over the
 * whole output. Tests that narrow Highway's targets or the int8 unit put the setting back after
 * their loops, so later tests see the whole machine.
 */
#include "runtime/Kernels.h"
#include "runtime/Half.h"
#include "runtime/Int8Kernels.h"
#include "runtime/Scratch.h"
#include "runtime/ThreadPool.h"
#include "tests/runtime/RandomValues.h"
#include "tools/make-model-folder/SafeTensorsWriter.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

using namespace glintra::runtime;
using glintra::runtime::testing::randomValues;
using glintra::tools::encodeFloats;
using glintra::tools::quantize;

namespace {

// Owns the bytes a MatrixView points into.
struct TestMatrix {
    // `words` holds the packed quantized weights, `scales` and `biases` hold their per-group
    // parameters encoded in the scale type, and `data` holds a float matrix's encoded elements.
    // `view` points into these vectors, so a `TestMatrix` may be moved but not copied: a copy gets
    // new buffers while its view still points into the original.
    std::vector<uint32_t> words;
    std::vector<std::byte> scales, biases, data;
    MatrixView view;
};

// Quantizes rows*cols seeded random values into `bits`-wide words with one scale and bias per
// `groupSize` columns. It then encodes those parameters in `scaleType` and fills a quantized view
// over them. The same seed always gives the same matrix, so failures repeat.
TestMatrix quantizedMatrix(int64_t rows, int64_t cols, int bits, int groupSize, TensorType scaleType, uint32_t seed)
{
    TestMatrix m;
    // rows*cols is multiplied in int64_t before the cast, so large shapes do not overflow an int.
    auto q = quantize(randomValues(static_cast<size_t>(rows * cols), seed, 0.05f), rows, cols, bits, groupSize);
    m.words = std::move(q.words);
    m.scales = encodeFloats(q.scales, scaleType);
    m.biases = encodeFloats(q.biases, scaleType);
    m.view.rows = rows;
    m.view.cols = cols;
    m.view.quantized = true;
    m.view.words = m.words.data();
    m.view.scales = m.scales.data();
    m.view.biases = m.biases.data();
    m.view.scaleType = scaleType;
    m.view.bits = bits;
    m.view.groupSize = groupSize;
    return m;
}

// Beyond the shape, only `data` and `type` are set on the view; every quantized field is left as
// `MatrixView` has it.
TestMatrix floatMatrix(int64_t rows, int64_t cols, TensorType type, uint32_t seed)
{
    TestMatrix m;
    m.data = encodeFloats(randomValues(static_cast<size_t>(rows * cols), seed, 0.05f), type);
    m.view.rows = rows;
    m.view.cols = cols;
    m.view.data = m.data.data();
    m.view.type = type;
    return m;
}

// The allowed error is `tolerance` times (1 + |expected|). With 1e-4, an expected 3.0 allows 4e-4
// and an expected 0 allows 1e-4. The size check and each element use ASSERT, so the first mismatch
// ends only this helper, not the calling test.
void expectClose(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0f + std::fabs(expected[i]))) << "at " << i;
}

// ‖a − b‖ / ‖b‖ over the whole output.
double relativeError(const std::vector<float>& a, const std::vector<float>& b)
{
    // Both sums are kept in double so long outputs do not lose precision. A reference `b` that is
    // all zero would make the norm zero.
    double difference = 0, norm = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        difference += (a[i] - b[i]) * static_cast<double>(a[i] - b[i]);
        norm += b[i] * static_cast<double>(b[i]);
    }
    return std::sqrt(difference / norm);
}

// `m` is the number of input rows multiplied by the matrix. `bits` and `groupSize` describe the
// quantization, and `scaleType` is the encoding of its scales and biases.
struct MatmulCase {
    int64_t rows, cols;
    int bits, groupSize;
    int64_t m;
    TensorType scaleType;
};

} // namespace

TEST(Kernels, QuantizedMatmulMatchesReferenceOnEveryInstructionSet)
{
    // Odd row counts, rows whose words do not fill a vector, every bits/group pair, and
    // input counts on both sides of the switch to BLAS.
    const MatmulCase cases[] = {
        { 7, 64, 4, 64, 1, TensorType::f16 },
        { 33, 960, 4, 64, 1, TensorType::f16 },
        { 65, 320, 4, 32, 3, TensorType::bf16 },
        { 19, 384, 4, 128, 5, TensorType::f32 },
        { 40, 256, 8, 64, 2, TensorType::f16 },
        { 23, 96, 8, 32, 1, TensorType::f16 },
        { 17, 512, 8, 128, 4, TensorType::bf16 },
        { 50, 192, 4, 64, 9, TensorType::f16 },
        { 31, 256, 8, 32, 17, TensorType::f16 },
    };
    // Three worker threads, so the rows of a product are split among several threads.
    ThreadPool pool(3);
    // Every instruction set the kernels were compiled for that this machine can run.
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        // This limits Highway's dispatch to `target`, so the kernels run that instruction set's
        // code even where a wider one exists.
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        // The seed restarts for each target, so every target sees the same matrices and inputs. It
        // advances twice per case, so the matrix and input of each case differ from those of every
        // other case.
        uint32_t seed = 1;
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message()
                << c.rows << "x" << c.cols << " bits " << c.bits << " group " << c.groupSize << " m " << c.m);
            auto matrix = quantizedMatrix(c.rows, c.cols, c.bits, c.groupSize, c.scaleType, seed++);
            const auto x = randomValues(static_cast<size_t>(c.m * c.cols), seed++);
            // The output is m*rows floats: one result row of `rows` values for each of the m input
            // rows.
            std::vector<float> fast(static_cast<size_t>(c.m * c.rows)), slow(fast.size());
            kernels::matmul(matrix.view, x.data(), c.m, fast.data(), pool);
            reference::matmul(matrix.view, x.data(), c.m, slow.data());
            expectClose(fast, slow, 1e-4f);
        }
    }
    // Passing 0 drops the override, so later tests dispatch to the best supported target again.
    hwy::SetSupportedTargetsForTest(0);
}

TEST(Kernels, IntegerProductsMatchThePlainIntegerPath)
{
    // A last block of weights half full (960 columns) or a quarter full (352), every group size
    // and scale type, row counts that leave passes of four and single rows after those of eight;
    // on every byte dot-product unit this CPU has.
    struct Case {
        // Weights are always 4-bit here; only the group size and scale type vary.
        int64_t rows, cols;
        int groupSize;
        TensorType scaleType;
    };
    const Case cases[] = {
        { 37, 960, 64, TensorType::f16 },
        { 9, 320, 32, TensorType::bf16 },
        { 13, 352, 32, TensorType::f16 },
        { 22, 384, 128, TensorType::f32 },
        { 64, 2048, 64, TensorType::f16 },
        { 5, 8192, 64, TensorType::bf16 },
    };
    // The current unit is saved so `limitTo(before)` can restore it after the loop.
    const int8::Unit before = int8::unit();
    int tested = 0;
    for (const int8::Unit unit : { int8::Unit::avx512Vnni, int8::Unit::avxVnni }) {
        // Units this CPU lacks are skipped; if neither is present, the test is reported as skipped
        // at the end.
        if (!int8::supported(unit)) continue;
        ++tested;
        // This forces the int8 kernels onto `unit`, so each present unit is tested on its own.
        int8::limitTo(unit);
        SCOPED_TRACE(int8::nameOf(unit));
        uint32_t seed = 300;
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.cols << " group " << c.groupSize);
            auto matrix = quantizedMatrix(c.rows, c.cols, 4, c.groupSize, c.scaleType, seed++);
            auto x = randomValues(static_cast<size_t>(c.cols), seed++);
            // Zeroing the first `groupSize` inputs makes both quantizers handle a group with no
            // nonzero value.
            std::fill(x.begin(), x.begin() + c.groupSize, 0.0f); // an all-zero group
            int8::QuantizedInput fastInput, plainInput;
            // The fast and plain quantizers must agree exactly on values, scales and group sums
            // before the products are compared. That way a difference in the rows points at
            // `int8::rows` and not at the input.
            int8::quantize(x.data(), c.cols, c.groupSize, fastInput);
            reference::quantizeInt8(x.data(), c.cols, c.groupSize, plainInput);
            EXPECT_EQ(fastInput.values, plainInput.values);
            EXPECT_EQ(fastInput.scales, plainInput.scales);
            EXPECT_EQ(fastInput.groupSums, plainInput.groupSums);
            std::vector<float> fast(static_cast<size_t>(c.rows)), slow(fast.size());
            // Computes rows [0, c.rows) from the already quantized input. The reference is given
            // the float `x` itself.
            int8::rows(matrix.view, fastInput, fast.data(), 0, c.rows);
            reference::matvecInt8(matrix.view, x.data(), slow.data());
            expectClose(fast, slow, 1e-5f);
        }
    }
    // The unit is restored before the skip, so a skipped run leaves the setting as it was.
    int8::limitTo(before);
    if (tested == 0) GTEST_SKIP() << "no byte dot-product instruction on this CPU";
}

TEST(Kernels, LargeDecodeProductsStayCloseToFloat32)
{
    // Large 4-bit matrix–vector products may take the integer path; alone and as a shared input
    // (q, k, v) they stay within int8 rounding of the float32 product.
    ThreadPool pool(4);
    // Both matrices have 1024 columns, so one input vector serves both in `matmulShared`.
    auto first = quantizedMatrix(512, 1024, 4, 64, TensorType::f16, 41);
    auto second = quantizedMatrix(256, 1024, 4, 64, TensorType::f16, 42);
    const auto x = randomValues(1024, 43);
    std::vector<float> alone(512), shared(512), sharedSecond(256), slow(512), slowSecond(256);
    kernels::matmul(first.view, x.data(), 1, alone.data(), pool);
    const MatrixView* views[] = { &first.view, &second.view };
    float* outputs[] = { shared.data(), sharedSecond.data() };
    kernels::matmulShared(views, x.data(), 1, outputs, pool);
    reference::matmul(first.view, x.data(), 1, slow.data());
    reference::matmul(second.view, x.data(), 1, slowSecond.data());
    // A relative error under 1e-2 over the whole output allows for the int8 rounding of input and
    // weights.
    EXPECT_LT(relativeError(alone, slow), 1e-2);
    EXPECT_LT(relativeError(sharedSecond, slowSecond), 1e-2);
    // Exact equality: the first matrix must give bit-identical results alone and when it shares
    // the input with the second.
    EXPECT_EQ(alone, shared);
}

TEST(Kernels, FloatMatmulMatchesReference)
{
    ThreadPool pool(4);
    uint32_t seed = 100;
    // Every element type is paired with a single input row and with several.
    for (TensorType type : { TensorType::f32, TensorType::f16, TensorType::bf16 })
        for (int64_t m : { 1, 3, 12 }) {
            // 37x71 has two odd dimensions, so neither is a multiple of any vector width and every
            // loop has a tail.
            auto matrix = floatMatrix(37, 71, type, seed++);
            const auto x = randomValues(static_cast<size_t>(m * 71), seed++);
            std::vector<float> fast(static_cast<size_t>(m * 37)), slow(fast.size());
            kernels::matmul(matrix.view, x.data(), m, fast.data(), pool);
            reference::matmul(matrix.view, x.data(), m, slow.data());
            expectClose(fast, slow, 1e-4f);
        }
}

TEST(Kernels, DequantizesHandPackedWords)
{
    // 4 bits: element k of a word sits in bits [4k, 4k+4); row 0 holds 0…15 twice over 2 words.
    std::vector<uint32_t> words4 = { 0x76543210u, 0xfedcba98u, 0x76543210u, 0xfedcba98u };
    // There is one group of 32 columns with scale 0.5 and bias -1, so a stored value v dequantizes
    // to 0.5v - 1; 15 becomes 6.5.
    std::vector<std::byte> scale = encodeFloats({ 0.5f }, TensorType::f16);
    std::vector<std::byte> bias = encodeFloats({ -1.0f }, TensorType::f16);
    MatrixView view;
    view.rows = 1;
    view.cols = 32;
    view.quantized = true;
    view.words = words4.data();
    view.scales = scale.data();
    view.biases = bias.data();
    view.bits = 4;
    view.groupSize = 32;
    std::vector<float> fast(32), slow(32);
    // Only row 0 exists, so the range [0, 1) is the whole matrix.
    kernels::dequantizeRows(view, 0, 1, fast.data());
    reference::dequantizeRows(view, 0, 1, slow.data());
    for (int c = 0; c < 32; ++c) {
        // `c % 16` because the row holds 0…15 twice.
        EXPECT_FLOAT_EQ(slow[static_cast<size_t>(c)], 0.5f * static_cast<float>(c % 16) - 1.0f) << c;
        EXPECT_FLOAT_EQ(fast[static_cast<size_t>(c)], slow[static_cast<size_t>(c)]) << c;
    }

    // 8 bits: byte k in bits [8k, 8k+8).
    std::vector<uint32_t> words8(8);
    // The stored value c*7 is at most 217, so it fits a byte. For c = 5 it goes into word 1, bits
    // 8–15, as 35, and dequantizes to 0.5*35 - 1 = 16.5.
    for (int c = 0; c < 32; ++c)
        words8[static_cast<size_t>(c / 4)] |= static_cast<uint32_t>(c * 7) << (8 * (c % 4));
    // The view keeps its scale, bias and single 32-column group, so only the packing changes. Here
    // only the fast kernel is checked, against the exact formula.
    view.words = words8.data();
    view.bits = 8;
    kernels::dequantizeRows(view, 0, 1, fast.data());
    for (int c = 0; c < 32; ++c)
        EXPECT_FLOAT_EQ(fast[static_cast<size_t>(c)], 0.5f * static_cast<float>(c * 7) - 1.0f);
}

TEST(Kernels, QuantizeRoundTripStaysWithinHalfAStep)
{
    for (int bits : { 4, 8 }) {
        const auto values = randomValues(4 * 128, 7);
        // 4 rows of 128 columns in groups of 64 gives two groups per row and 8 scales. Because
        // each row is exactly two groups, flat index i / 64 is the group index in row order. For
        // example, i = 200 lies in row 1, group 1, which is scale 3.
        auto q = quantize(values, 4, 128, bits, 64);
        std::vector<std::byte> scales = encodeFloats(q.scales, TensorType::f32);
        std::vector<std::byte> biases = encodeFloats(q.biases, TensorType::f32);
        MatrixView view { 4, 128, true, q.words.data(), scales.data(), biases.data(), TensorType::f32, bits, 64 };
        std::vector<float> back(values.size());
        kernels::dequantizeRows(view, 0, 4, back.data());
        // Rounding to the nearest level is off by at most half a step (half the group's scale).
        // The extra 1e-6 absorbs float error.
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_LE(std::fabs(back[i] - values[i]), q.scales[i / 64] * 0.5f + 1e-6f) << bits << " bits, " << i;
    }
}

TEST(Kernels, VectorKernelsMatchReference)
{
    // The lengths cover a single element, short tails, an exact multiple of vector widths, and
    // lengths just past such multiples.
    for (int64_t n : { 1, 15, 64, 67, 960, 2053 }) {
        SCOPED_TRACE(n);
        const auto a = randomValues(static_cast<size_t>(n), 11);
        const auto b = randomValues(static_cast<size_t>(n), 12);
        EXPECT_NEAR(kernels::dot(a.data(), b.data(), n), reference::dot(a.data(), b.data(), n), 1e-3f);

        // Both outputs start as copies of `a`, so `axpy` adds 0.3*b onto identical values.
        std::vector<float> fast(a), slow(a);
        kernels::axpy(0.3f, b.data(), fast.data(), n);
        reference::axpy(0.3f, b.data(), slow.data(), n);
        expectClose(fast, slow, 1e-6f);

        // `rmsNorm` overwrites `fast` and `slow` completely, so what `axpy` left in them does not
        // matter.
        kernels::rmsNorm(a.data(), b.data(), 1e-5f, n, fast.data());
        reference::rmsNorm(a.data(), b.data(), 1e-5f, n, slow.data());
        expectClose(fast, slow, 1e-5f);

        // `softmax` works in place, so both buffers are reset to the same input first.
        fast = a;
        slow = a;
        kernels::softmax(fast.data(), n);
        reference::softmax(slow.data(), n);
        expectClose(fast, slow, 1e-5f);

        kernels::siluMultiply(a.data(), b.data(), n, fast.data());
        reference::siluMultiply(a.data(), b.data(), n, slow.data());
        expectClose(fast, slow, 1e-5f);
    }
}

TEST(Kernels, HalfConversionsRoundTrip)
{
    // These are zero of both signs, ordinary values, half's largest finite value, its smallest
    // normal and its smallest subnormal. The tolerance scales with |v|, so both zeros must come
    // back exactly.
    for (float v : { 0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f, 0.1f }) {
        EXPECT_NEAR(halfToFloat(floatToHalf(v)), v, std::fabs(v) * 1e-3f) << v;
        EXPECT_NEAR(bfloat16ToFloat(floatToBfloat16(v)), v, std::fabs(v) * 1e-2f) << v;
    }
    // 1e6 is beyond half's finite range, so it must become infinity rather than saturate.
    EXPECT_TRUE(std::isinf(halfToFloat(floatToHalf(1e6f))));
}

TEST(Scratch, ABufferHeldOnAThreadCannotBeTakenAgainThere)
{
    // The outer lease holds `attentionScores` on this thread while the rest of the test runs.
    Scratch::Lease<float> scores(Scratch::attentionScores, 16);
    scores[15] = 1.0f;
    // A nested kernel asking for the same buffer would overwrite the outer one's values.
    EXPECT_THROW(Scratch::Lease<uint16_t>(Scratch::attentionScores, 4), std::logic_error);
    // Other buffers, and the same buffer on another thread, are free.
    const Scratch::Lease<uint16_t> weights(Scratch::attentionWeights, 4);
    // Another thread leases `attentionScores` while this thread still holds it. This must neither
    // throw nor disturb the value checked next.
    std::thread([] { const Scratch::Lease<float> theirs(Scratch::attentionScores, 64); }).join();
    EXPECT_EQ(scores[15], 1.0f);
    {
        // The lease ends with its scope, so the same buffer can be taken again on the next line.
        const Scratch::Lease<float> inner(Scratch::attentionOutput, 8);
    }
    EXPECT_NO_THROW(Scratch::Lease<float>(Scratch::attentionOutput, 8));
}

TEST(ThreadPool, CoversEveryIndexOnce)
{
    // Four threads, with counts below, equal to and far above the thread count. Each index must be
    // visited exactly once: no range may be dropped or overlap another.
    ThreadPool pool(4);
    for (int64_t count : { 1, 3, 16, 1001 }) {
        std::vector<int> hits(static_cast<size_t>(count), 0);
        pool.parallelFor(
            count,
            [&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i)
                    ++hits[static_cast<size_t>(i)];
            },
            7);
        for (int h : hits)
            ASSERT_EQ(h, 1);
    }
}

TEST(Kernels, LargePromptProductsStayCloseToFloat32)
{
    // Big enough for the bfloat16 path where the machine has one: results agree with the
    // float32 reference to bfloat16 precision, measured over the whole output.
    ThreadPool pool(4);
    // One quantized and one float matrix, each large enough for the bfloat16 path; 24 input rows
    // each.
    auto quantized = quantizedMatrix(600, 960, 4, 64, TensorType::f16, 21);
    auto plain = floatMatrix(520, 520, TensorType::f16, 22);
    for (const MatrixView* view : { &quantized.view, &plain.view }) {
        const int64_t m = 24;
        const auto x = randomValues(static_cast<size_t>(m * view->cols), 23);
        std::vector<float> fast(static_cast<size_t>(m * view->rows)), slow(fast.size());
        kernels::matmul(*view, x.data(), m, fast.data(), pool);
        reference::matmul(*view, x.data(), m, slow.data());
        EXPECT_LT(relativeError(fast, slow), 1e-2);
    }

    // Several matrices on one input (q, k, v) share one conversion of it and one loop over
    // their rows, whose shares straddle the matrices' boundaries.
    auto key = quantizedMatrix(300, 960, 4, 64, TensorType::f16, 24);
    auto value = quantizedMatrix(300, 960, 4, 64, TensorType::f16, 25);
    // All three matrices have 960 columns, so one input feeds them all; their row counts (600,
    // 300, 300) differ.
    const MatrixView* matrices[] = { &quantized.view, &key.view, &value.view };
    // One input row, a medium batch, and a batch as long as the key and value matrices.
    for (const int64_t m : { int64_t { 1 }, int64_t { 40 }, int64_t { 300 } }) {
        const auto x = randomValues(static_cast<size_t>(m * 960), 26);
        std::vector<std::vector<float>> fast, slow;
        for (const MatrixView* view : matrices) {
            fast.emplace_back(static_cast<size_t>(m * view->rows));
            slow.emplace_back(static_cast<size_t>(m * view->rows));
            reference::matmul(*view, x.data(), m, slow.back().data());
        }
        float* outputs[] = { fast[0].data(), fast[1].data(), fast[2].data() };
        kernels::matmulShared(matrices, x.data(), m, outputs, pool);
        // One input in float32 matches closely; on integer dot products it is rounded to int8.
        const double tolerance = m == 1 && !int8::available() ? 1e-5 : 1e-2;
        for (size_t k = 0; k < fast.size(); ++k)
            EXPECT_LT(relativeError(fast[k], slow[k]), tolerance) << "matrix " << k << ", m " << m;
    }
}

TEST(Kernels, AttentionOverAllHeadsMatchesReference)
{
    // Grouped heads over a cache that already holds `start` positions, each key/value head's
    // rows in a block of its own with room to spare. One query (a decode step) splits the keys
    // into ranges over the threads; long prompts take the bfloat16 path where the machine has
    // one, short ones stay float32.
    ThreadPool pool(4);
    const float scale = 0.125f;
    struct Case {
        int64_t heads, kvHeads, headDim, start, count;
        double tolerance;
    };
    const Case cases[] = {
        { 6, 2, 64, 0, 20, 1e-5 },
        { 6, 2, 64, 5, 200, 1e-2 },
        { 6, 2, 64, 70, 131, 1e-2 },
        { 6, 2, 64, 0, 1, 1e-5 },
        { 6, 2, 64, 899, 1, 1e-5 },
        { 4, 4, 64, 130, 1, 1e-5 },
        { 10, 1, 64, 300, 1, 1e-5 },
        { 4, 2, 16, 40, 1, 1e-5 },
        { 3, 1, 24, 70, 1, 1e-5 },
    };
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.heads << "/" << c.kvHeads << " heads of " << c.headDim << ", start "
                                              << c.start << ", count " << c.count);
            // `visible` is the number of cached positions each query may see at most: the `start`
            // already cached plus the `count` new ones.
            const int64_t width = c.heads * c.headDim, visible = c.start + c.count;
            // Each key/value head gets a block of visible+3 positions, so blocks have unused room
            // past what attention reads. For start 5, count 200 and headDim 64, that is 208*64 =
            // 13312 halves per head.
            const int64_t headStride = (visible + 3) * c.headDim;
            const auto queries = randomValues(static_cast<size_t>(c.count * width), 31);
            std::vector<uint16_t> keys(static_cast<size_t>(c.kvHeads * headStride)), values(keys.size());
            const auto keyValues = randomValues(keys.size(), 32), valueValues = randomValues(values.size(), 33);
            // The cache is stored as half-precision bits, so random floats are converted before
            // both implementations read them.
            reference::floatToHalf(keyValues.data(), static_cast<int64_t>(keys.size()), keys.data());
            reference::floatToHalf(valueValues.data(), static_cast<int64_t>(values.size()), values.data());
            std::vector<float> fast(static_cast<size_t>(c.count * width)), slow(fast.size());
            kernels::causalAttentionHeads(queries.data(), c.count, keys.data(), values.data(), headStride, c.start,
                c.heads, c.kvHeads, c.headDim, scale, fast.data(), pool);
            for (int64_t h = 0; h < c.heads; ++h) {
                // Query head h uses key/value head h / (heads / kvHeads). With 6 heads over 2,
                // heads 0–2 read block 0 and heads 3–5 read block 1; with 10 over 1, every head
                // reads block 0.
                const int64_t kvOffset = h / (c.heads / c.kvHeads) * headStride;
                // The reference runs one head at a time. It reads head h's slice of each query row
                // and writes into the same slice of `slow`, using `width` as the row stride of
                // both.
                reference::causalAttention(queries.data() + h * c.headDim, width, c.count, keys.data() + kvOffset,
                    values.data() + kvOffset, c.headDim, c.start, c.headDim, scale, slow.data() + h * c.headDim, width);
            }
            // Long prompts (200 and 131 queries) get 1e-2 for bfloat16 rounding; decode steps and
            // the 20-query prompt must match to 1e-5.
            EXPECT_LT(relativeError(fast, slow), c.tolerance);
        }
    }
    hwy::SetSupportedTargetsForTest(0);
}
