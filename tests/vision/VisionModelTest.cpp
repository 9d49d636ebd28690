/*
 * Builds a small vision tower from random weights in a safetensors file, then checks VisionModel
 * against its own plain encodeReference path. TinyTower writes float tensors in f16 and most
 * projections as 4-bit tensors with groups of 64, loads them as Weights and deletes the file when
 * it goes out of scope. TinyTower::config() supplies the matching configuration. Tests compare
 * fast and plain features, show that tiles are encoded independently, read channels-first patch
 * weights, ignore pixels past the last whole patch, and reject pixels and configurations that do
 * not fit. Wider towers, and an int8 run, are judged by relative error.
 */
#include "runtime/VisionModel.h"
#include "tools/make-model-folder/SafeTensorsWriter.h"

#include "tests/runtime/Int8Path.h"
#include "tests/runtime/RandomValues.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

using namespace glintra::runtime;
using glintra::runtime::testing::Int8Path;
using glintra::runtime::testing::randomValues;
using glintra::tools::quantize;
using glintra::tools::SafeTensorsWriter;

namespace {

// A tiny tower: 8×8 tiles of 2×2 patches (4×4 = 16 patches), width 64, 4 heads, 2 layers,
// scale factor 2 (4 tokens per tile), projected to 32. fc2 stays float, as in the 2.2B file.
constexpr int64_t kImage = 8, kPatch = 2, kHidden = 64, kMlp = 128, kText = 32, kScale = 2, kLayers = 2;
// 8 / 2 = 4 patches per side, so 16 patches per tile.
constexpr int64_t kPatches = (kImage / kPatch) * (kImage / kPatch);

class TinyTower {
public:
    // Towers from 512 wide on take the bfloat16 path where the machine has units for it.
    explicit TinyTower(bool channelsFirstPatches = false, int64_t kHidden = ::kHidden, int64_t kMlp = ::kMlp)
        : file_(std::filesystem::temp_directory_path()
            / ("glintra-vision-" + std::to_string(::getpid()) + (channelsFirstPatches ? "-oihw" : "") + "-"
                + std::to_string(kHidden) + ".safetensors"))
    {
        // Seeds rise by one per tensor: each tensor differs, yet two towers of the same shape get
        // identical values.
        unsigned seed = 10;
        SafeTensorsWriter writer;
        // Fills a tensor of the shape's element count, shifted by offset, stores it as f16 and
        // returns the values written.
        const auto floats = [&](const std::string& name, std::vector<int64_t> shape, float spread, float offset = 0) {
            int64_t count = 1;
            for (int64_t side : shape)
                count *= side;
            std::vector<float> values = randomValues(static_cast<size_t>(count), seed++, spread);
            for (float& value : values)
                value += offset;
            writer.addFloats(name, TensorType::f16, std::move(shape), values);
            return values;
        };
        const auto quantized = [&](const std::string& prefix, int64_t rows, int64_t cols, bool bias) {
            // Four bits per weight with groups of 64 columns: 8 weights fill each u32 word and
            // each group has one scale and one bias, hence cols / 8 and cols / 64; cols must
            // divide by 64.
            const auto q = quantize(randomValues(static_cast<size_t>(rows * cols), seed++, 0.08f), rows, cols, 4, 64);
            writer.add(prefix + ".weight", TensorType::u32, { rows, cols / 8 },
                std::vector<std::byte>(reinterpret_cast<const std::byte*>(q.words.data()),
                    reinterpret_cast<const std::byte*>(q.words.data() + q.words.size())));
            writer.addFloats(prefix + ".scales", TensorType::f16, { rows, cols / 64 }, q.scales);
            writer.addFloats(prefix + ".biases", TensorType::f16, { rows, cols / 64 }, q.biases);
            if (bias) floats(prefix + ".bias", { rows }, 0.1f);
        };

        // The default order is [out, y, x, channel], matching the channels-last layout
        // extractPatches produces.
        const std::vector<float> patch = randomValues(static_cast<size_t>(kHidden * kPatch * kPatch * 3), seed++, 0.3f);
        if (channelsFirstPatches) {
            // The same weights in PyTorch's order [out, channel, y, x].
            std::vector<float> reordered(patch.size());
            for (int64_t o = 0; o < kHidden; ++o)
                for (int64_t c = 0; c < 3; ++c)
                    for (int64_t y = 0; y < kPatch; ++y)
                        for (int64_t x = 0; x < kPatch; ++x)
                            reordered[((o * 3 + c) * kPatch + y) * kPatch + x]
                                = patch[((o * kPatch + y) * kPatch + x) * 3 + c];
            writer.addFloats("vision_model.embeddings.patch_embedding.weight", TensorType::f16,
                { kHidden, 3, kPatch, kPatch }, reordered);
        } else {
            writer.addFloats("vision_model.embeddings.patch_embedding.weight", TensorType::f16,
                { kHidden, kPatch, kPatch, 3 }, patch);
        }
        floats("vision_model.embeddings.patch_embedding.bias", { kHidden }, 0.1f);
        // One table row per patch; this row count is what VisionModel checks image_size against.
        quantized("vision_model.embeddings.position_embedding", kPatches, kHidden, false);
        for (int64_t i = 0; i < kLayers; ++i) {
            const std::string prefix = "vision_model.encoder.layers." + std::to_string(i) + ".";
            for (const char* norm : { "layer_norm1", "layer_norm2" }) {
                // Offset 1 keeps layer-norm weights near 1, so activations are not shrunk toward
                // zero layer after layer.
                floats(prefix + norm + ".weight", { kHidden }, 0.1f, 1.0f);
                floats(prefix + norm + ".bias", { kHidden }, 0.1f);
            }
            for (const char* projection : { "q_proj", "k_proj", "v_proj", "out_proj" })
                quantized(prefix + "self_attn." + projection, kHidden, kHidden, true);
            quantized(prefix + "mlp.fc1", kMlp, kHidden, true);
            floats(prefix + "mlp.fc2.weight", { kHidden, kMlp }, 0.08f);
            floats(prefix + "mlp.fc2.bias", { kHidden }, 0.1f);
        }
        floats("vision_model.post_layernorm.weight", { kHidden }, 0.1f, 1.0f);
        floats("vision_model.post_layernorm.bias", { kHidden }, 0.1f);
        // The connector reads kHidden × kScale² = 256 values per token, the width of one 2 × 2
        // block after pixel shuffle.
        quantized("connector.modality_projection.proj", kText, kHidden * kScale * kScale, false);
        writer.write(file_);
        weights_ = Weights::loadFile(file_);
    }
    ~TinyTower() { std::filesystem::remove(file_); }

    const Weights& weights() const { return *weights_; }
    // Only scale factor, quantization and these vision keys are given; every size must agree with
    // the written tensors.
    static nlohmann::json config()
    {
        return {
            { "scale_factor", kScale },
            { "quantization", { { "group_size", 64 }, { "bits", 4 } } },
            { "vision_config", { { "image_size", kImage }, { "num_attention_heads", 4 }, { "layer_norm_eps", 1e-6 } } },
        };
    }

private:
    std::filesystem::path file_;
    std::shared_ptr<Weights> weights_;
};

// Pixels in tiles × height × width × 3 order, channels last, spread 0.5 around zero.
Array randomPixels(int64_t tiles, unsigned seed)
{
    return Array::fromFloats(
        randomValues(static_cast<size_t>(tiles * kImage * kImage * 3), seed, 0.5f), { tiles, kImage, kImage, 3 });
}

} // namespace

TEST(VisionModel, EncodesTilesIntoConnectorFeatures)
{
    const TinyTower tower;
    const VisionModel model(tower.weights(), TinyTower::config());
    // 16 patches / (2 × 2) = 4 tokens per tile, so 3 tiles give 12 feature rows of kText values.
    EXPECT_EQ(model.tokensPerTile(), kPatches / (kScale * kScale));
    EXPECT_EQ(model.featureRows(3), 3 * 4);
    EXPECT_EQ(model.outputSize(), kText);

    const Array pixels = randomPixels(3, 1);
    const std::vector<float> fast = model.encode(pixels, 3);
    const std::vector<float> plain = model.encodeReference(pixels);
    ASSERT_EQ(fast.size(), static_cast<size_t>(3 * 4 * kText));
    ASSERT_EQ(plain.size(), fast.size());
    float largest = 0;
    for (size_t i = 0; i < fast.size(); ++i) {
        ASSERT_NEAR(fast[i], plain[i], 2e-3f) << i;
        largest = std::max(largest, std::abs(plain[i]));
    }
    // A clearly non-zero output rules out a match of two empty results.
    EXPECT_GT(largest, 0.01f);

    // Tiles are independent: the second tile alone gives the second block of features.
    const auto values = pixels.floats();
    const size_t tileValues = kImage * kImage * 3;
    // Tile 1 is the second run of 8 × 8 × 3 values; its features start after tile 0's four rows,
    // at 4 × kText.
    const Array second
        = Array::fromFloats({ values.begin() + tileValues, values.begin() + 2 * tileValues }, { 1, kImage, kImage, 3 });
    const std::vector<float> alone = model.encode(second, 1);
    for (size_t i = 0; i < alone.size(); ++i)
        ASSERT_NEAR(alone[i], fast[4 * kText + i], 1e-4f) << i;
}

TEST(VisionModel, ManyTilesTogetherMatchThePlainPath)
{
    // 20 tiles of 16 patches run as one chunk of 320 rows.
    const TinyTower tower;
    const VisionModel model(tower.weights(), TinyTower::config());
    const Array pixels = randomPixels(20, 4);
    const std::vector<float> fast = model.encode(pixels, 3);
    const std::vector<float> plain = model.encodeReference(pixels);
    ASSERT_EQ(fast.size(), plain.size());
    double error = 0, size = 0;
    for (size_t i = 0; i < fast.size(); ++i) {
        error += (fast[i] - plain[i]) * (fast[i] - plain[i]);
        size += plain[i] * plain[i];
    }
    EXPECT_LT(std::sqrt(error / size), 0.03);
}

TEST(VisionModel, WideTowersMatchThePlainPath)
{
    // 512 wide: every product, the attention included, in bfloat16 where the machine can.
    const TinyTower tower(false, 512, 1024);
    const VisionModel model(tower.weights(), TinyTower::config());
    const Array pixels = randomPixels(3, 5);
    const std::vector<float> fast = model.encode(pixels, 3);
    const std::vector<float> plain = model.encodeReference(pixels);
    ASSERT_EQ(fast.size(), plain.size());
    double error = 0, size = 0;
    for (size_t i = 0; i < fast.size(); ++i) {
        error += (fast[i] - plain[i]) * (fast[i] - plain[i]);
        size += plain[i] * plain[i];
    }
    EXPECT_GT(size, 0.0);
    EXPECT_LT(std::sqrt(error / size), 0.03);

    // Tiles stay independent when they share every product.
    const auto values = pixels.floats();
    const size_t tileValues = kImage * kImage * 3;
    // The last of three tiles; its features start after two tiles of four rows, at 2 × 4 × kText.
    const Array last = Array::fromFloats({ values.begin() + 2 * tileValues, values.end() }, { 1, kImage, kImage, 3 });
    const std::vector<float> alone = model.encode(last, 2);
    for (size_t i = 0; i < alone.size(); ++i)
        ASSERT_NEAR(alone[i], fast[2 * 4 * kText + i], 2e-3f) << i;
}

TEST(VisionModel, WideTowersInInt8StayNearThePlainPathInEveryRow)
{
    const TinyTower tower(false, 512, 1024);
    const VisionModel model(tower.weights(), TinyTower::config());
    const Array pixels = randomPixels(3, 6);
    const std::vector<float> plain = model.encodeReference(pixels);
    // int8 rounds both operands of q/k/v, attention, fc1 and fc2 to 8 bits (the output projection
    // takes its input in two bytes, the connector stays float32); this two-layer tower with random
    // weights magnifies that more than the full-size towers do (under 1.7% there, see
    // vision-benchmark --check): its worst row is 5.0% off, under 4.5% with attention in float32.
    const Int8Path int8;
    const std::vector<float> fast = model.encode(pixels, 3);
    ASSERT_EQ(fast.size(), plain.size());
    // Checks each feature row of kText values on its own; the first row past 5.5% stops the test.
    for (size_t row = 0; row < fast.size() / kText; ++row) {
        double error = 0, size = 0;
        for (size_t i = row * kText; i < (row + 1) * kText; ++i) {
            error += (fast[i] - plain[i]) * (fast[i] - plain[i]);
            size += plain[i] * plain[i];
        }
        ASSERT_LT(std::sqrt(error / size), 0.055) << "row " << row;
    }
}

TEST(VisionModel, ReadsChannelsFirstPatchWeightsToo)
{
    // Same seeds, so both towers carry the same weights and only the stored order differs.
    const TinyTower channelsLast, channelsFirst(true);
    const VisionModel a(channelsLast.weights(), TinyTower::config());
    const VisionModel b(channelsFirst.weights(), TinyTower::config());
    const Array pixels = randomPixels(1, 2);
    const std::vector<float> fromA = a.encode(pixels, 2), fromB = b.encode(pixels, 2);
    ASSERT_EQ(fromA.size(), fromB.size());
    for (size_t i = 0; i < fromA.size(); ++i)
        ASSERT_NEAR(fromA[i], fromB[i], 1e-5f);
}

TEST(VisionModel, PixelsPastTheLastWholePatchAreNotSeen)
{
    // 9×9 tiles of 2×2 patches still give 4×4 patches; the last row and column fall away.
    const TinyTower tower;
    nlohmann::json config = TinyTower::config();
    config["vision_config"]["image_size"] = 9;
    const VisionModel wide(tower.weights(), config);
    const VisionModel exact(tower.weights(), TinyTower::config());

    const Array pixels = randomPixels(1, 3);
    const auto values = pixels.floats();
    // The extra ninth row and column are 100, far from the random pixels, so any reading of them
    // would change the output.
    std::vector<float> padded(9 * 9 * 3, 100.0f);
    for (int64_t y = 0; y < kImage; ++y)
        std::copy_n(values.begin() + y * kImage * 3, kImage * 3, padded.begin() + y * 9 * 3);
    const std::vector<float> a = exact.encode(pixels, 2);
    const std::vector<float> b = wide.encode(Array::fromFloats(padded, { 1, 9, 9, 3 }), 2);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 1e-5f);
}

TEST(VisionModel, RejectsPixelsAndConfigsThatDoNotFit)
{
    const TinyTower tower;
    const VisionModel model(tower.weights(), TinyTower::config());
    // A 6 × 6 tile and a channels-first 3 × 8 × 8 tile must both throw, while zero tiles give an
    // empty result.
    EXPECT_THROW(model.encode(Array::fromFloats(std::vector<float>(6 * 6 * 3), { 1, 6, 6, 3 }), 1), Error);
    EXPECT_THROW(model.encode(Array::fromFloats(std::vector<float>(3 * 8 * 8), { 1, 3, 8, 8 }), 1), Error);
    EXPECT_TRUE(model.encode(Array::fromFloats({}, { 0, kImage, kImage, 3 }), 1).empty());

    nlohmann::json config = TinyTower::config();
    config["scale_factor"] = 3; // 4 patches per side do not split into blocks of 3
    EXPECT_THROW(VisionModel(tower.weights(), config), Error);
    config = TinyTower::config();
    config["vision_config"]["image_size"] = 16; // the position table has 16 rows, not 64
    EXPECT_THROW(VisionModel(tower.weights(), config), Error);
    config = TinyTower::config();
    // 64 does not split into 5 heads of equal width.
    config["vision_config"]["num_attention_heads"] = 5;
    EXPECT_THROW(VisionModel(tower.weights(), config), Error);
}
