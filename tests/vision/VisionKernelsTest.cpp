#include "runtime/VisionKernels.h"
#include "runtime/ThreadPool.h"

#include "RandomValues.h"

#include <gtest/gtest.h>

#include <cmath>

#include <random>
#include <vector>

using namespace glintra::runtime;
using glintra::runtime::testing::randomValues;

namespace {

void expectClose(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

} // namespace

TEST(VisionKernels, LayerNormMatchesTheReference)
{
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
    reference::layerNorm(x.data(), ones.data(), zeros.data(), 0.0f, 4, y.data());
    expectClose(y, { -1.3416408f, -0.4472136f, 0.4472136f, 1.3416408f }, 1e-6f);
}

TEST(VisionKernels, GeluTanhMatchesTheReferenceAndKnownValues)
{
    std::vector<float> fast = randomValues(1001, 4, 4.0f);
    fast.insert(fast.end(), { -30.0f, 30.0f, 0.0f });
    std::vector<float> plain = fast;
    kernels::geluTanh(fast.data(), static_cast<int64_t>(fast.size()));
    reference::geluTanh(plain.data(), static_cast<int64_t>(plain.size()));
    expectClose(fast, plain, 1e-5f);

    std::vector<float> known { -1.0f, 0.0f, 1.0f, 2.0f };
    reference::geluTanh(known.data(), 4);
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
        const size_t size = static_cast<size_t>(c.tokens * c.heads * c.headDim);
        const std::vector<float> q = randomValues(size, 5, 1.0f), k = randomValues(size, 6, 1.0f),
                                 v = randomValues(size, 7, 1.0f);
        std::vector<float> fast(size), plain(size);
        const int64_t stride = c.heads * c.headDim;
        kernels::attention(q.data(), k.data(), v.data(), c.tokens, c.heads, c.headDim, stride, fast.data(), pool);
        reference::attention(q.data(), k.data(), v.data(), c.tokens, c.heads, c.headDim, stride, plain.data());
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

TEST(VisionKernels, PatchesFollowTheChannelsLastWeightOrder)
{
    // A 4×4 image of 2 channels in 2×2 patches: value = (y·4 + x)·10 + channel.
    std::vector<float> image;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 2; ++c)
                image.push_back(static_cast<float>((y * 4 + x) * 10 + c));
    std::vector<float> patches(16 * 2);
    extractPatches(image.data(), 4, 2, 2, patches.data());
    // Patch 1 is the top-right one: pixels (0,2), (0,3), (1,2), (1,3), channels innermost.
    const std::vector<float> second(patches.begin() + 8, patches.begin() + 16);
    expectClose(second, { 20, 21, 30, 31, 60, 61, 70, 71 }, 0.0f);
    const std::vector<float> last(patches.begin() + 24, patches.end());
    expectClose(last, { 100, 101, 110, 111, 140, 141, 150, 151 }, 0.0f);
}

TEST(VisionKernels, PixelShuffleJoinsBlocksRowOffsetFirst)
{
    // 4×4 tokens of 2 channels, scale 2: token i holds (10·i, 10·i + 1).
    std::vector<float> x;
    for (int token = 0; token < 16; ++token)
        x.insert(x.end(), { token * 10.0f, token * 10.0f + 1 });
    std::vector<float> out(16 * 2);
    pixelShuffle(x.data(), 4, 2, 2, out.data());
    const std::vector<float> expected {
        0, 1, 10, 11, 40, 41, 50, 51, // block (0,0): tokens 0, 1, 4, 5
        20, 21, 30, 31, 60, 61, 70, 71, // block (0,1): tokens 2, 3, 6, 7
        80, 81, 90, 91, 120, 121, 130, 131, // block (1,0): tokens 8, 9, 12, 13
        100, 101, 110, 111, 140, 141, 150, 151, // block (1,1): tokens 10, 11, 14, 15
    };
    expectClose(out, expected, 0.0f);
}
