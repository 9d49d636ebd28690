/*
 * Checks that the pooled dense product matches the reference product for two weight layouts: a
 * quantized 96×128 matrix with half-precision scales and biases, and a plain half-precision 96×128
 * matrix. Each one multiplies the same 300 input rows of 128 values, giving 300×96 outputs per
 * product.
 */
#include "runtime/DenseProduct.h"
#include "runtime/ThreadPool.h"
#include "tools/make-model-folder/SafeTensorsWriter.h"

#include "RandomValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace glintra::runtime;
using glintra::runtime::testing::randomValues;

TEST(DenseProduct, MatchesThePlainProductForQuantizedAndFloatWeights)
{
    ThreadPool pool(3);
    constexpr int64_t rows = 96, cols = 128, m = 300;
    const auto q = glintra::tools::quantize(randomValues(rows * cols, 1, 0.1f), rows, cols, 4, 64);
    const std::vector<std::byte> scales = glintra::tools::encodeFloats(q.scales, TensorType::f16);
    const std::vector<std::byte> biases = glintra::tools::encodeFloats(q.biases, TensorType::f16);
    MatrixView quantized;
    quantized.rows = rows;
    quantized.cols = cols;
    quantized.quantized = true;
    quantized.words = q.words.data();
    quantized.scales = scales.data();
    quantized.biases = biases.data();

    const std::vector<std::byte> halves = glintra::tools::encodeFloats(randomValues(rows * cols, 2, 0.1f), TensorType::f16);
    MatrixView half;
    half.rows = rows;
    half.cols = cols;
    half.data = halves.data();
    half.type = TensorType::f16;

    const std::vector<float> x = randomValues(m * cols, 3, 1.0f);
    // Operands rounded to bfloat16 keep about three significant digits.
    const float tolerance = denseMatmulUsesBfloat16() ? 0.03f : 1e-4f;
    for (const MatrixView* w : { &quantized, &half }) {
        std::vector<float> fast(m * rows), plain(m * rows);
        denseMatmul(*w, x.data(), m, fast.data(), pool);
        reference::matmul(*w, x.data(), m, plain.data());
        // The error is relative: the root of the summed squared differences over the summed
        // squared reference values. A tolerance of 0.03 therefore allows about three percent of
        // the output's overall size.
        double error = 0, size = 0;
        for (size_t i = 0; i < fast.size(); ++i) {
            error += (fast[i] - plain[i]) * (fast[i] - plain[i]);
            size += plain[i] * plain[i];
        }
        EXPECT_LT(std::sqrt(error / size), tolerance);
        // A nonzero reference rules out the two products agreeing only because both are zero.
        EXPECT_GT(size, 0.0);
    }
}
