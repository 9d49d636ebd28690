/*
 * Tests the int8 and bfloat16 product kernels. Row quantization and split high/low quantization
 * are checked against the reference, including that zero stays exact. Int8 products with bias,
 * GELU and accumulation are checked against the reference and against float. Then come 4-bit text
 * products forced onto the int8 path by `Int8Path`, and int8 attention per tile. The last test
 * asks oneDNN whether each product reached the kernel that dense operands get.
 */
#include "runtime/Products.h"
#include "runtime/Half.h"
#include "runtime/Kernels.h"
#include "runtime/OneDnn.h"
#include "runtime/ThreadPool.h"
#include "runtime/VisionKernels.h"
#include "tools/make-model-folder/SafeTensorsWriter.h"

#include "Int8Path.h"
#include "RandomValues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace glintra::runtime;
using glintra::runtime::testing::Int8Path;
using glintra::runtime::testing::randomValues;

namespace {

double relativeError(const std::vector<float>& actual, const std::vector<float>& expected)
{
    double error = 0, size = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        error += (actual[i] - expected[i]) * (actual[i] - expected[i]);
        size += expected[i] * expected[i];
    }
    return std::sqrt(error / size);
}

// The view points straight into `values`, which must outlive it. Only the shape and the data
// pointer are set.
MatrixView floatMatrix(const std::vector<float>& values, int64_t rows, int64_t cols)
{
    MatrixView view;
    view.rows = rows;
    view.cols = cols;
    view.data = reinterpret_cast<const std::byte*>(values.data());
    return view;
}

} // namespace

TEST(Int8Products, RowsQuantizeLikeTheReferenceAndKeepZeroExact)
{
    struct Case {
        const char* what;
        std::vector<float> row;
    };
    // The cases are a row with no value below 0.5, an all-zero row, and a signed row with one
    // exact zero at index 17.
    std::vector<float> positive = randomValues(37, 1, 1.0f), zeros(33, 0.0f), mixed = randomValues(100, 2, 3.0f);
    for (float& value : positive)
        value = std::abs(value) + 0.5f;
    mixed[17] = 0.0f;
    for (const Case& c : { Case { "all positive", positive }, Case { "all zero", zeros }, Case { "mixed", mixed } }) {
        SCOPED_TRACE(c.what);
        const auto n = static_cast<int64_t>(c.row.size());
        std::vector<uint8_t> fast(c.row.size()), plain(c.row.size());
        float fastScale = 0, plainScale = 0;
        int32_t fastZero = -1, plainZero = -1;
        kernels::quantizeRow(c.row.data(), n, fast.data(), &fastScale, &fastZero);
        reference::quantizeRow(c.row.data(), n, plain.data(), &plainScale, &plainZero);
        EXPECT_EQ(fast, plain);
        EXPECT_FLOAT_EQ(fastScale, plainScale);
        EXPECT_EQ(fastZero, plainZero);
        for (int64_t i = 0; i < n; ++i) {
            // A byte is restored as scale * (byte - zero point), and must land within half a step
            // of the input. A zero input must restore to exactly 0, so zero has to be an exact
            // quantization level.
            const float restored = fastScale * static_cast<float>(fast[static_cast<size_t>(i)] - fastZero);
            ASSERT_NEAR(restored, c.row[static_cast<size_t>(i)], 0.5f * fastScale + 1e-6f) << i;
            if (c.row[static_cast<size_t>(i)] == 0.0f) {
                ASSERT_EQ(restored, 0.0f) << i;
            }
        }
    }
}

TEST(Int8Products, SplitRowsRestoreEachValueToAFractionOfOneByteStep)
{
    std::vector<float> wide = randomValues(200, 7, 5.0f), positive = randomValues(40, 8, 1.0f), zeros(33, 0.0f);
    for (float& value : positive)
        value = std::abs(value) + 0.5f;
    wide[3] = 0.0f;
    for (const std::vector<float>& row : { wide, positive, zeros }) {
        const auto n = static_cast<int64_t>(row.size());
        Int8Rows high, low;
        high.resize(2, n);
        low.resize(2, n);
        // The row lands in the second of two rows.
        std::vector<float> rows(row.size(), 1.0f);
        rows.insert(rows.end(), row.begin(), row.end());
        kernels::quantizeRowsSplit(rows.data(), n, 1, 1, high, low);
        std::vector<uint8_t> plainHigh(row.size()), plainLow(row.size());
        float highScale = 0, lowScale = 0;
        int32_t highZero = -1, lowZero = -1;
        reference::quantizeRowSplit(
            row.data(), n, plainHigh.data(), &highScale, &highZero, plainLow.data(), &lowScale, &lowZero);
        // The high bytes of the fast path must equal the reference's exactly. The low bytes are
        // checked only through the one-step bound below.
        EXPECT_TRUE(std::equal(plainHigh.begin(), plainHigh.end(), high.values.begin() + n));
        EXPECT_FLOAT_EQ(high.scales[1], highScale);
        EXPECT_EQ(high.zeros[1], highZero);
        EXPECT_FLOAT_EQ(low.scales[1], lowScale);
        EXPECT_EQ(low.zeros[1], lowZero);
        for (int64_t i = 0; i < n; ++i) {
            const auto at = static_cast<size_t>(n + i);
            // The float rounding of the remainder may move a byte by one step either way.
            EXPECT_LE(std::abs(static_cast<int>(high.values[at]) - plainHigh[static_cast<size_t>(i)])
                    + std::abs(static_cast<int>(low.values[at]) - plainLow[static_cast<size_t>(i)]),
                1)
                << i;
            const float restored = high.scales[1] * static_cast<float>(high.values[at] - high.zeros[1])
                + low.scales[1] * static_cast<float>(low.values[at] - low.zeros[1]);
            // The low part quantizes what the high part leaves over, so the two together must
            // restore each value to within about half a low step.
            ASSERT_NEAR(restored, row[static_cast<size_t>(i)], 0.51f * low.scales[1] + 1e-6f) << i;
        }
    }
}

TEST(Int8Products, ProductsMatchTheReferenceAndStayNearFloat)
{
    ThreadPool pool(3);
    struct Case {
        int64_t m, k, n;
        bool bias, gelu, accumulate;
    };
    for (const Case c : { Case { 37, 100, 300, true, false, false }, Case { 300, 64, 40, false, true, false },
             Case { 5, 256, 513, true, false, true }, Case { 64, 1024, 256, false, false, false } }) {
        SCOPED_TRACE(::testing::Message() << c.m << " × " << c.k << " × " << c.n);
        const std::vector<float> x = randomValues(static_cast<size_t>(c.m * c.k), 3, 1.0f),
                                 w = randomValues(static_cast<size_t>(c.n * c.k), 4, 0.1f),
                                 bias = randomValues(static_cast<size_t>(c.n), 5, 0.5f),
                                 start = randomValues(static_cast<size_t>(c.m * c.n), 6, 1.0f);
        Int8Rows rows;
        rows.resize(c.m, c.k);
        kernels::quantizeRows(x.data(), c.k, 0, c.m, rows);
        Int8Weights weights;
        weights.resize(c.n, c.k);
        kernels::quantizeWeights(floatMatrix(w, c.n, c.k), 0, weights, pool);
        kernels::ProductOptions options;
        // A null bias means none is added.
        options.bias = c.bias ? bias.data() : nullptr;
        options.gelu = c.gelu;
        options.accumulate = c.accumulate;
        // All three outputs start from the same `start` values. With `accumulate`, each product
        // adds onto them; otherwise they are overwritten.
        std::vector<float> fast = start, plain = start, exact = start;
        kernels::matmulInt8(rows, weights, fast.data(), options, pool);
        reference::matmulInt8(rows, weights, plain.data(), options);
        EXPECT_LT(relativeError(fast, plain), 1e-6);

        // Against the float product: the rounding of both operands to bytes.
        for (int64_t i = 0; i < c.m; ++i)
            for (int64_t j = 0; j < c.n; ++j) {
                // The float expectation applies the same bias, GELU and accumulation, so any
                // remaining gap comes only from rounding x and w to bytes.
                float value = reference::dot(x.data() + i * c.k, w.data() + j * c.k, c.k) + (c.bias ? bias[j] : 0.0f);
                if (c.gelu) reference::geluTanh(&value, 1);
                float& target = exact[static_cast<size_t>(i * c.n + j)];
                target = c.accumulate ? target + value : value;
            }
        EXPECT_LT(relativeError(fast, exact), 0.02);
    }
}

TEST(Int8Products, QuantizedTextProductsStayNearThePlainOnes)
{
    // A 4-bit matrix of 2^18 weights with 40 inputs takes the int8 path; q/k/v-like pairs share it.
    ThreadPool pool(3);
    // 512*512 = 2^18 weights at 4 bits in groups of 64, multiplied by 40 input rows.
    const int64_t rows = 512, cols = 512, m = 40;
    std::vector<glintra::tools::QuantizedTensors> stored;
    std::vector<MatrixView> views;
    for (unsigned seed : { 7u, 8u }) {
        stored.push_back(
            glintra::tools::quantize(randomValues(static_cast<size_t>(rows * cols), seed, 0.05f), rows, cols, 4, 64));
    }
    std::vector<std::vector<uint16_t>> parameters;
    for (const auto& matrix : stored) {
        MatrixView view;
        view.rows = rows;
        view.cols = cols;
        view.quantized = true;
        view.words = matrix.words.data();
        // The float scales and biases are converted to half bits and stored in `parameters`, two
        // per matrix. The view then takes the second-to-last entry as its scales and the last as
        // its biases.
        for (const std::vector<float>* source : { &matrix.scales, &matrix.biases }) {
            std::vector<uint16_t> half(source->size());
            for (size_t i = 0; i < half.size(); ++i)
                half[i] = floatToHalf((*source)[i]);
            parameters.push_back(std::move(half));
        }
        view.scales = reinterpret_cast<const std::byte*>(parameters[parameters.size() - 2].data());
        view.biases = reinterpret_cast<const std::byte*>(parameters.back().data());
        views.push_back(view);
    }
    const std::vector<float> x = randomValues(static_cast<size_t>(m * cols), 9, 1.0f);
    std::vector<float> plain(static_cast<size_t>(m * rows)), single(plain.size()), first(plain.size()),
        second(plain.size());
    // The reference is computed before `Int8Path` takes effect.
    reference::matmul(views[0], x.data(), m, plain.data());
    // From here to the end of the test, large products run on the int8 path.
    const Int8Path int8;
    kernels::matmul(views[0], x.data(), m, single.data(), pool);
    EXPECT_LT(relativeError(single, plain), 0.02);
    const MatrixView* both[] = { &views[0], &views[1] };
    float* outputs[] = { first.data(), second.data() };
    kernels::matmulShared(both, x.data(), m, outputs, pool);
    // The first output of the shared call must be bit-identical to the same matrix's product on
    // its own.
    EXPECT_EQ(first, single);
    std::vector<float> plainSecond(plain.size());
    reference::matmul(views[1], x.data(), m, plainSecond.data());
    EXPECT_LT(relativeError(second, plainSecond), 0.02);
}

TEST(Int8Products, AttentionStaysNearTheFloatOne)
{
    // Two tiles of 200 tokens: a full block of 128 queries and a partial one; sharp and flat
    // score rows both occur with these spreads.
    const int64_t tiles = 2, tokens = 200, heads = 3, headDim = 16, width = heads * headDim;
    // Each token row holds its query, key and value side by side, 3*width floats, and each tile
    // holds 200 such rows.
    const std::vector<float> qkv = randomValues(static_cast<size_t>(tiles * tokens * 3 * width), 21, 1.5f);
    ThreadPool pool(3);
    std::vector<float> fast(static_cast<size_t>(tiles * tokens * width));
    kernels::attentionInt8(qkv.data(), tiles, tokens, heads, headDim, fast.data(), pool);
    std::vector<float> plain(fast.size()), wide(static_cast<size_t>(tokens * 3 * width));
    for (int64_t t = 0; t < tiles; ++t) {
        const float* rows = qkv.data() + t * tokens * 3 * width;
        // The plain attention writes its rows as far apart as it reads them.
        reference::attention(rows, rows + width, rows + 2 * width, tokens, heads, headDim, 3 * width, wide.data());
        for (int64_t i = 0; i < tokens; ++i)
            std::copy_n(wide.data() + i * 3 * width, width, plain.data() + (t * tokens + i) * width);
    }
    EXPECT_LT(relativeError(fast, plain), 0.02);
    // A tile's result does not depend on the other tile.
    std::vector<float> second(static_cast<size_t>(tokens * width));
    // The second tile is run alone and must match exactly the second half of the two-tile result.
    kernels::attentionInt8(qkv.data() + tokens * 3 * width, 1, tokens, heads, headDim, second.data(), pool);
    for (size_t i = 0; i < second.size(); ++i)
        ASSERT_FLOAT_EQ(second[i], fast[static_cast<size_t>(tokens * width) + i]) << i;
}

TEST(Int8Products, EveryProductRunsOnTheKernelDenseOperandsGet)
{
    // oneDNN takes its brgemm and AMX kernels only for dense operands and outputs: every product
    // kind, text and vision, in bfloat16 where the machine has units for it and in int8, must
    // reach the kernel the same product with dense operands gets.
    ThreadPool pool(3);
    const int64_t m = 300, k = 96, n = 520, tokens = 200, heads = 3, headDim = 16, width = heads * headDim;
    const std::vector<float> x = randomValues(static_cast<size_t>(m * 512), 31, 1.0f);
    const std::vector<float> weights = randomValues(static_cast<size_t>(512 * 512), 32, 0.05f);
    const std::vector<float> qkv = randomValues(static_cast<size_t>(tokens * 3 * width), 33, 1.0f);
    const std::vector<float> bias = randomValues(static_cast<size_t>(n), 34, 0.5f);
    std::vector<float> y(static_cast<size_t>(m * n)), attended(static_cast<size_t>(tokens * width));
    const MatrixView text = floatMatrix(weights, 512, 512);
    // Multiplies 40 input rows by the 512x512 float matrix. It runs once in bfloat16 mode where
    // available and once under `Int8Path`.
    const auto textProduct = [&] { kernels::matmul(text, x.data(), 40, y.data(), pool); };
    // The bfloat16 products run only where the machine has them. Their results are not checked
    // here; only the kernel choice that oneDNN records is.
    if (kernels::bfloat16Products()) {
        std::vector<uint16_t> xb(static_cast<size_t>(m * k)), wb(static_cast<size_t>(n * k)), qkvb(qkv.size()),
            outb(attended.size()), workspace(qkv.size());
        kernels::toBfloat16(x.data(), m * k, xb.data());
        kernels::toBfloat16(weights.data(), n * k, wb.data());
        kernels::toBfloat16(qkv.data(), tokens * 3 * width, qkvb.data());
        // GELU is turned on only when not accumulating, so both the fresh-output and the
        // accumulating forms of the product are reached.
        for (const bool accumulate : { false, true }) {
            kernels::ProductOptions options;
            options.bias = bias.data();
            options.gelu = !accumulate;
            options.accumulate = accumulate;
            kernels::matmulBf16(xb.data(), m, k, wb.data(), n, y.data(), options, pool);
        }
        kernels::attentionBf16(qkvb.data(), 1, tokens, heads, headDim, outb.data(), workspace.data(), pool);
        const int64_t tileTokens = 256;
        std::vector<float> tile(static_cast<size_t>(tileTokens * 3 * width), 0.5f),
            out(static_cast<size_t>(tileTokens * width));
        kernels::attention(tile.data(), tile.data() + width, tile.data() + 2 * width, tileTokens, heads, headDim,
            3 * width, out.data(), width, pool);
        std::vector<uint16_t> cache(static_cast<size_t>(2 * tokens * headDim), floatToHalf(0.25f));
        kernels::causalAttentionHeads(qkv.data(), tokens, cache.data(), cache.data() + tokens * headDim,
            tokens * headDim, 0, 2, 1, headDim, 0.25f, attended.data(), pool);
        textProduct();
    }
    // Without a bfloat16 unit, only the int8 products and the text product under `Int8Path` are
    // exercised.
    const Int8Path int8;
    Int8Rows rows;
    rows.resize(m, k);
    kernels::quantizeRows(x.data(), k, 0, m, rows);
    Int8Weights quantized;
    quantized.resize(n, k);
    kernels::quantizeWeights(floatMatrix(weights, n, k), 0, quantized, pool);
    // `{}` gives default options, presumably no bias, no GELU and no accumulation.
    kernels::matmulInt8(rows, quantized, y.data(), {}, pool);
    kernels::attentionInt8(qkv.data(), 1, tokens, heads, headDim, attended.data(), pool);
    textProduct();
    const std::vector<std::string> missed = onednn::shapesBesideTheBestKernel();
    // gtest evaluates the streamed message only when the expectation fails, so `missed.front()` is
    // read only when `missed` has at least one entry.
    EXPECT_TRUE(missed.empty()) << missed.front() << "\n" << onednn::implementationsByShape();
}
