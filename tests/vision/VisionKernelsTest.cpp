/*
 * Checks each optimised kernel in kernels:: against the plain loop in reference:: on seeded random
 * inputs, within tolerances that fit each number format. Some reference results are also checked
 * against hand-worked values, and patch extraction and pixel shuffle are checked for their exact
 * memory layout. Bfloat16 tests first ask kernels::bfloat16Products() and are skipped on machines
 * without those units. Threaded kernels get a pool of three threads.
 */
#include "runtime/VisionKernels.h"
#include "runtime/Half.h"
#include "runtime/ThreadPool.h"

#include "tests/runtime/RandomValues.h"

#include <gtest/gtest.h>

#include <cmath>

#include <random>
#include <vector>

using namespace glintra::runtime;
using glintra::runtime::testing::randomValues;

namespace {

// ASSERT_NEAR leaves only this helper at the first mismatch, reporting its index; the calling test
// goes on.
void expectClose(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

} // namespace

TEST(VisionKernels, LayerNormMatchesTheReference)
{
    // A length of 13 leaves a remainder for any block size of 2, 4, 8 or 16, next to two larger
    // sizes.
    for (const int64_t n : { 1152, 768, 13 }) {
        SCOPED_TRACE(n);
        const std::vector<float> x = randomValues(n, 1, 3.0f), weight = randomValues(n, 2, 1.0f),
                                 bias = randomValues(n, 3, 1.0f);
        std::vector<float> fast(n), plain(n);
        // An offset mean checks that the variance is taken around it.
        std::vector<float> shifted = x;
        for (float& value : shifted)
            value += 40.0f;
        kernels::layerNorm(shifted.data(), weight.data(), bias.data(), 1e-6f, n, fast.data());
        reference::layerNorm(shifted.data(), weight.data(), bias.data(), 1e-6f, n, plain.data());
        expectClose(fast, plain, 2e-4f);
    }
    const std::vector<float> x { 1, 2, 3, 4 }, ones(4, 1.0f), zeros(4, 0.0f);
    std::vector<float> y(4);
    // Worked values: the mean of 1..4 is 2.5 and the variance is (2.25 + 0.25 + 0.25 + 2.25) / 4 =
    // 1.25, so 1 maps to -1.5 / sqrt(1.25) = -1.3416408; eps 0 keeps the result exact.
    reference::layerNorm(x.data(), ones.data(), zeros.data(), 0.0f, 4, y.data());
    expectClose(y, { -1.3416408f, -0.4472136f, 0.4472136f, 1.3416408f }, 1e-6f);
}

TEST(VisionKernels, GeluTanhMatchesTheReferenceAndKnownValues)
{
    std::vector<float> fast = randomValues(1001, 4, 4.0f);
    // Large ±30 inputs push tanh into saturation, and 0 must map to 0.
    fast.insert(fast.end(), { -30.0f, 30.0f, 0.0f });
    std::vector<float> plain = fast;
    kernels::geluTanh(fast.data(), static_cast<int64_t>(fast.size()));
    reference::geluTanh(plain.data(), static_cast<int64_t>(plain.size()));
    expectClose(fast, plain, 1e-5f);

    std::vector<float> known { -1.0f, 0.0f, 1.0f, 2.0f };
    reference::geluTanh(known.data(), 4);
    // GELU satisfies gelu(x) − gelu(−x) = x, so gelu(−1) is 0.84119199 − 1 = −0.15880801.
    expectClose(known, { -0.15880801f, 0.0f, 0.84119199f, 1.95459769f }, 1e-6f);
}

TEST(VisionKernels, AttentionMatchesTheReference)
{
    ThreadPool pool(3);
    struct Case {
        int64_t tokens, heads, headDim;
    };
    // From 256 tokens on the products may run in bfloat16 (about three significant digits).
    for (const Case c : { Case { 150, 3, 8 }, Case { 9, 2, 72 }, Case { 1, 1, 4 }, Case { 300, 2, 64 } }) {
        SCOPED_TRACE(c.tokens);
        // q, k and v hold tokens × heads × headDim values, and one token's heads sit side by side,
        // so the distance between tokens is heads × headDim.
        const size_t size = static_cast<size_t>(c.tokens * c.heads * c.headDim);
        const std::vector<float> q = randomValues(size, 5, 1.0f), k = randomValues(size, 6, 1.0f),
                                 v = randomValues(size, 7, 1.0f);
        std::vector<float> fast(size), plain(size);
        const int64_t stride = c.heads * c.headDim;
        kernels::attention(
            q.data(), k.data(), v.data(), c.tokens, c.heads, c.headDim, stride, fast.data(), stride, pool);
        reference::attention(q.data(), k.data(), v.data(), c.tokens, c.heads, c.headDim, stride, plain.data());
        // Shorter sequences are compared value by value; longer ones may take the bfloat16 route
        // and are judged by relative RMS error instead.
        if (c.tokens < 256) {
            expectClose(fast, plain, 1e-4f);
            continue;
        }
        double error = 0, norm = 0;
        for (size_t i = 0; i < size; ++i) {
            error += (fast[i] - plain[i]) * (fast[i] - plain[i]);
            norm += plain[i] * plain[i];
        }
        EXPECT_LT(std::sqrt(error / norm), 0.02);
    }
}

namespace {

// Random floats rounded through the scalar floatToBfloat16, so the kernel and the reference read
// the same bfloat16 bits.
std::vector<uint16_t> bfloat16Values(size_t count, unsigned seed, float spread)
{
    std::vector<uint16_t> values;
    for (const float value : randomValues(count, seed, spread))
        values.push_back(floatToBfloat16(value));
    return values;
}

// Returns sqrt(Σ(actual − expected)² / Σexpected²) over the length of actual; expected must be at
// least that long.
double relativeError(const std::vector<float>& actual, const std::vector<float>& expected)
{
    double error = 0, norm = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        error += (actual[i] - expected[i]) * (actual[i] - expected[i]);
        norm += expected[i] * expected[i];
    }
    return std::sqrt(error / norm);
}

} // namespace

TEST(VisionKernels, Bfloat16ConversionsMatchTheScalarOnes)
{
    std::vector<float> x = randomValues(1003, 11, 50.0f);
    // Near 1 the bfloat16 step is 2^-7, so 1.00390625 falls halfway between 1 and 1.0078125, and
    // 1.01171875 halfway between 1.0078125 and 1.015625; round-to-nearest-even sends the first
    // down and the second up.
    x.insert(x.end(), { 0.0f, -0.0f, 1.00390625f, 1.01171875f }); // the last two are ties
    std::vector<uint16_t> fast(x.size());
    kernels::toBfloat16(x.data(), static_cast<int64_t>(x.size()), fast.data());
    // The vector conversion must agree with the scalar one bit for bit, signed zeros included.
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(fast[i], floatToBfloat16(x[i])) << i;

    const int64_t n = 773;
    const std::vector<float> row = randomValues(n, 12, 3.0f), weight = randomValues(n, 13, 1.0f),
                             bias = randomValues(n, 14, 1.0f);
    std::vector<float> plain(n);
    std::vector<uint16_t> normal(n);
    reference::layerNorm(row.data(), weight.data(), bias.data(), 1e-6f, n, plain.data());
    kernels::layerNormToBfloat16(row.data(), weight.data(), bias.data(), 1e-6f, n, normal.data());
    // The fused layer norm is allowed about bfloat16 precision: 1% of the value plus 1e-4 so
    // results near zero still pass.
    for (int64_t i = 0; i < n; ++i)
        ASSERT_NEAR(bfloat16ToFloat(normal[i]), plain[i], 1e-2f * std::abs(plain[i]) + 1e-4f) << i;
}

TEST(VisionKernels, Bfloat16ProductsMatchTheReference)
{
    if (!kernels::bfloat16Products()) GTEST_SKIP() << "no bfloat16 units";
    ThreadPool pool(3);
    struct Case {
        int64_t m, k, n;
        bool bias, gelu, accumulate, bfloat16Output;
    };
    // Sizes that leave partial blocks of rows and columns; every kind of ending.
    for (const Case c :
        { Case { 300, 96, 520, true, false, false, false }, Case { 77, 64, 300, true, true, false, true },
            Case { 513, 128, 96, true, false, true, false }, Case { 5, 32, 16, false, false, false, false } }) {
        SCOPED_TRACE(c.m);
        // x has m rows of k values; w has one row of k values for each of the n outputs.
        const std::vector<uint16_t> x = bfloat16Values(static_cast<size_t>(c.m * c.k), 15, 1.0f),
                                    w = bfloat16Values(static_cast<size_t>(c.n * c.k), 16, 0.2f);
        const std::vector<float> bias = randomValues(static_cast<size_t>(c.n), 17, 0.5f);
        kernels::ProductOptions options;
        options.bias = c.bias ? bias.data() : nullptr;
        options.gelu = c.gelu;
        options.accumulate = c.accumulate;
        options.bfloat16Output = c.bfloat16Output;
        const size_t size = static_cast<size_t>(c.m * c.n);
        // The output starts with random values so the accumulate case adds to something; plain is
        // a copy and begins the same.
        std::vector<float> fast = randomValues(size, 18, 1.0f), plain = fast;
        std::vector<uint16_t> fastHalf(size), plainHalf(size);
        // The output pointer is untyped: it points to the bfloat16 buffer or the float buffer, as
        // bfloat16Output chooses.
        kernels::matmulBf16(x.data(), c.m, c.k, w.data(), c.n,
            c.bfloat16Output ? static_cast<void*>(fastHalf.data()) : fast.data(), options, pool);
        reference::matmulBf16(x.data(), c.m, c.k, w.data(), c.n,
            c.bfloat16Output ? static_cast<void*>(plainHalf.data()) : plain.data(), options);
        // Bfloat16 results are widened so one error measure covers both output kinds; they get the
        // looser 1% bound.
        if (c.bfloat16Output)
            for (size_t i = 0; i < size; ++i) {
                fast[i] = bfloat16ToFloat(fastHalf[i]);
                plain[i] = bfloat16ToFloat(plainHalf[i]);
            }
        EXPECT_LT(relativeError(fast, plain), c.bfloat16Output ? 1e-2 : 1e-5);
    }
}

TEST(VisionKernels, Bfloat16AttentionOverSequencesMatchesTheReference)
{
    if (!kernels::bfloat16Products()) GTEST_SKIP() << "no bfloat16 units";
    ThreadPool pool(3);
    struct Case {
        int64_t sequences, tokens, heads, headDim;
    };
    // Past 1024 tokens the queries come in several blocks.
    for (const Case c : { Case { 1, 100, 1, 16 }, Case { 1, 128, 1, 16 }, Case { 1, 129, 1, 16 },
             Case { 1, 150, 1, 16 }, Case { 1, 150, 1, 32 }, Case { 1, 150, 3, 16 }, Case { 1, 256, 1, 16 },
             Case { 1, 1024, 1, 64 }, Case { 1, 1100, 1, 32 } }) {
        SCOPED_TRACE(c.tokens);
        const int64_t width = c.heads * c.headDim;
        // Each token's row holds 3 × width bfloat16 values: all of q, then all of k, then all of
        // v.
        const std::vector<uint16_t> qkv
            = bfloat16Values(static_cast<size_t>(c.sequences * c.tokens * 3 * width), 19, 1.5f);
        // The workspace is given as many elements as the packed input.
        std::vector<uint16_t> out(static_cast<size_t>(c.sequences * c.tokens * width)), workspace(qkv.size());
        kernels::attentionBf16(
            qkv.data(), c.sequences, c.tokens, c.heads, c.headDim, out.data(), workspace.data(), pool);
        for (int64_t s = 0; s < c.sequences; ++s) {
            std::vector<float> q, k, v;
            // Splits each packed row back into separate q, k and v in float, the layout the float
            // reference takes.
            for (int64_t t = 0; t < c.tokens; ++t)
                for (int64_t i = 0; i < 3 * width; ++i)
                    (i < width              ? q
                            : i < 2 * width ? k
                                            : v)
                        .push_back(bfloat16ToFloat(qkv[(s * c.tokens + t) * 3 * width + i]));
            std::vector<float> plain(static_cast<size_t>(c.tokens * width)), fast;
            // The reference sees the same bfloat16-rounded inputs as the kernel, so only the
            // arithmetic differs.
            reference::attention(q.data(), k.data(), v.data(), c.tokens, c.heads, c.headDim, width, plain.data());
            for (size_t i = 0; i < plain.size(); ++i)
                fast.push_back(bfloat16ToFloat(out[s * c.tokens * width + i]));
            EXPECT_LT(relativeError(fast, plain), 1e-2) << s;
        }
    }
}

TEST(VisionKernels, PatchesFollowTheChannelsLastWeightOrder)
{
    // A 4×4 image of 2 channels in 2×2 patches: value = (y·4 + x)·10 + channel.
    std::vector<float> image;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 2; ++c)
                image.push_back(static_cast<float>((y * 4 + x) * 10 + c));
    std::vector<float> patches(16 * 2);
    // Four patches of 2 × 2 pixels × 2 channels, eight values each, are written in row-major patch
    // order.
    extractPatches(image.data(), 4, 2, 2, patches.data());
    // Patch 1 is the top-right one: pixels (0,2), (0,3), (1,2), (1,3), channels innermost.
    const std::vector<float> second(patches.begin() + 8, patches.begin() + 16);
    // Worked: pixel (0,2) has value (0·4 + 2)·10 = 20 for channel 0 and 21 for channel 1.
    expectClose(second, { 20, 21, 30, 31, 60, 61, 70, 71 }, 0.0f);
    const std::vector<float> last(patches.begin() + 24, patches.end());
    // The last patch is the bottom-right one: pixels (2,2), (2,3), (3,2), (3,3) give 100, 110,
    // 140, 150 plus the channel.
    expectClose(last, { 100, 101, 110, 111, 140, 141, 150, 151 }, 0.0f);
}

TEST(VisionKernels, PixelShuffleJoinsBlocksRowOffsetFirst)
{
    // 4×4 tokens of 2 channels, scale 2: token i holds (10·i, 10·i + 1).
    std::vector<float> x;
    for (int token = 0; token < 16; ++token)
        x.insert(x.end(), { token * 10.0f, token * 10.0f + 1 });
    std::vector<float> out(16 * 2);
    // Gives four output tokens, each joining a 2 × 2 block of input tokens into 8 channels.
    pixelShuffle(x.data(), 4, 2, 2, out.data());
    const std::vector<float> expected {
        0, 1, 10, 11, 40, 41, 50, 51, // block (0,0): tokens 0, 1, 4, 5
        20, 21, 30, 31, 60, 61, 70, 71, // block (0,1): tokens 2, 3, 6, 7
        80, 81, 90, 91, 120, 121, 130, 131, // block (1,0): tokens 8, 9, 12, 13
        100, 101, 110, 111, 140, 141, 150, 151, // block (1,1): tokens 10, 11, 14, 15
    };
    // Tolerance 0: the layout must be reproduced exactly.
    expectClose(out, expected, 0.0f);
}
