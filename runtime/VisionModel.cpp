/*
 * Turns tiles of channels-last pixels into connector feature rows with a patch-embedding,
 * multi-layer attention tower. The constructor reads the config and weights, checks every shape,
 * reorders a channels-first patch weight and dequantizes the position table once. encode picks a
 * path: for towers at least kBatchedWidth wide on a machine where oneDNN reports a bfloat16 or
 * int8 path, runBatched keeps the residual stream of all tiles and sweeps each layer over groups
 * of tiles; otherwise run takes chunks of tiles through every layer with FastKernels, and
 * encodeReference does the same with ReferenceKernels. The Products classes share one buffer
 * between calls, so per group they must run norm, attention, addOutput, norm, addMlp in that
 * order.
 */
#include "runtime/VisionModel.h"

#include "runtime/JsonReading.h"
#include "runtime/Kernels.h"
#include "runtime/LargeBuffer.h"
#include "runtime/OneDnn.h"
#include "runtime/Products.h"
#include "runtime/ThreadPool.h"
#include "runtime/VisionKernels.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace glintra::runtime {

namespace {

// Every tower tensor name starts with this; the connector's tensors are named without it.
const std::string kPrefix = "vision_model.";
// Tiles run through the linear layers together up to this many rows (small tiles share the
// unpacking of each weight block). Measured on the 500M layout, one 1024-row tile at a time beat
// 2048 and 4096 rows: the products' own serial steps grow with the rows.
constexpr int64_t kRowsPerChunk = 1024;
// The batched paths run the tiles through each layer in groups of up to this many rows (two
// 500M tiles, two 2.2B tiles): each layer's weights are converted once and then meet every
// group, and only the residual stream is kept for all tiles at once. Against groups of 4096 rows
// this takes 40-57 MB less at the 500M encode's peak for 0-5% of its time.
constexpr int64_t kBatchedGroupRows = 2048;
// Towers at least this wide take a batched path (bfloat16 or int8) where the machine has units
// for it, as the shared products do for matrices of 2^18 weights or more.
constexpr int64_t kBatchedWidth = 512;

// A layer stored without a bias gets `size` zeros, so callers can add the bias unconditionally; a
// stored one is read with the expected shape { size }.
std::vector<float> biasOf(const Weights& weights, const std::string& prefix, int64_t size)
{
    if (!weights.contains(prefix + ".bias")) return std::vector<float>(static_cast<size_t>(size), 0.0f);
    return weights.floats(prefix + ".bias", { size });
}

// A stored matrix as bfloat16 [rows, cols], natural column order.
void toBfloat16Rows(const MatrixView& w, uint16_t* out, ThreadPool& pool)
{
    kernels::forDequantizedRows(w, pool, [&](const float* rows, int64_t first, int64_t count) {
        kernels::toBfloat16(rows, count * w.cols, out + first * w.cols);
    });
}

// Formats a shape for error messages, e.g. { 4, 384, 384, 3 } gives "[4, 384, 384, 3]".
std::string shapeText(const std::vector<int64_t>& shape)
{
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Reads the integer after "vision_model.encoder.layers." in each tensor name and requires the
// indices to be exactly 0 … n−1: found {0, 1, 3} has size 3, so index 2 fails the check and
// throws. Names repeated across a layer's tensors collapse in the set.
int64_t countLayers(const Weights& weights)
{
    const std::string layers = kPrefix + "encoder.layers.";
    std::set<int64_t> found;
    for (const std::string& name : weights.names()) {
        // rfind from position 0 matches only at the start, so this is a prefix test; std::stoll
        // then stops at the dot after the index.
        if (name.rfind(layers, 0) != 0) continue;
        found.insert(std::stoll(name.substr(layers.size())));
    }
    for (int64_t i = 0; i < static_cast<int64_t>(found.size()); ++i)
        if (!found.count(i)) throw Error("The vision tower's layer " + std::to_string(i) + " is missing");
    return static_cast<int64_t>(found.size());
}

// The optimised path: every kernel threaded over the pool.
struct FastKernels {
    ThreadPool& pool;

    void linear(const Linear& layer, const float* x, int64_t m, float* y) { layer.forward(x, m, y, pool); }
    void matmul(const MatrixView& w, const float* x, int64_t m, float* y) { kernels::matmul(w, x, m, y, pool); }
    void layerNorm(const float* x, const std::vector<float>& weight, const std::vector<float>& bias, float eps,
        int64_t m, int64_t n, float* y)
    {
        pool.parallelFor(m, [&](int64_t first, int64_t last) {
            for (int64_t r = first; r < last; ++r)
                kernels::layerNorm(x + r * n, weight.data(), bias.data(), eps, n, y + r * n);
        });
    }
    void gelu(float* x, int64_t m, int64_t n)
    {
        // Each worker's rows are contiguous in memory, so its whole range is one call over (last −
        // first) · n values.
        pool.parallelFor(m, [&](int64_t first, int64_t last) { kernels::geluTanh(x + first * n, (last - first) * n); });
    }
    void add(float* x, const float* y, int64_t m, int64_t n)
    {
        pool.parallelFor(m, [&](int64_t first, int64_t last) {
            kernels::add(x + first * n, y + first * n, (last - first) * n, x + first * n);
        });
    }
    void attention(
        const float* q, const float* k, const float* v, int64_t tokens, int64_t heads, int64_t headDim, float* out)
    {
        // q, k and v live in separate buffers D = heads · headDim wide, so the input and output
        // strides are both D.
        kernels::attention(q, k, v, tokens, heads, headDim, heads * headDim, out, heads * headDim, pool);
    }
};

// The plain path, for checking the optimised one.
struct ReferenceKernels {
    void linear(const Linear& layer, const float* x, int64_t m, float* y) { layer.forwardReference(x, m, y); }
    void matmul(const MatrixView& w, const float* x, int64_t m, float* y) { reference::matmul(w, x, m, y); }
    void layerNorm(const float* x, const std::vector<float>& weight, const std::vector<float>& bias, float eps,
        int64_t m, int64_t n, float* y)
    {
        for (int64_t r = 0; r < m; ++r)
            reference::layerNorm(x + r * n, weight.data(), bias.data(), eps, n, y + r * n);
    }
    void gelu(float* x, int64_t m, int64_t n) { reference::geluTanh(x, m * n); }
    void add(float* x, const float* y, int64_t m, int64_t n) { reference::add(x, y, m * n, x); }
    void attention(
        const float* q, const float* k, const float* v, int64_t tokens, int64_t heads, int64_t headDim, float* out)
    {
        reference::attention(q, k, v, tokens, heads, headDim, heads * headDim, out);
    }
};

} // namespace

VisionModel::VisionModel(const Weights& weights, const nlohmann::json& config)
{
    const ConfigReader top(config, "config.json");
    const ConfigReader vision = top.section("vision_config");
    const QuantizationConfig quantization(config);

    // Patch embedding: channels last as MLX stores it, [hidden, patch, patch, channels]; a
    // PyTorch-ordered [hidden, channels, patch, patch] tensor is reordered once here.
    const std::string patchName = kPrefix + "embeddings.patch_embedding.weight";
    const TensorInfo& patch = weights.get(patchName);
    if (patch.shape.size() != 4) throw Error(patchName + " must have four dimensions, not " + shapeText(patch.shape));
    // A channels-first weight [hidden, channels, patch, patch] has its last two sizes equal and
    // differing from the second: [768, 3, 14, 14] is reordered, [768, 14, 14, 3] is taken as it
    // stands. With patch 3, [h, 3, 3, 3] counts as channels last.
    const bool channelsFirst = patch.shape[1] != patch.shape[2] && patch.shape[2] == patch.shape[3];
    hidden_ = patch.shape[0];
    patchSize_ = patch.shape[channelsFirst ? 2 : 1];
    channels_ = patch.shape[channelsFirst ? 1 : 3];
    // Only three-channel images are accepted; checkPixels later requires the same channel count.
    if (patchSize_ <= 0 || channels_ != 3)
        throw Error(patchName + " has an unexpected shape " + shapeText(patch.shape));
    std::vector<float> stored = weights.floats(patchName);
    if (channelsFirst) {
        patchWeight_.resize(stored.size());
        const int64_t p = patchSize_, c = channels_;
        // Moves each value from (o, channel, y, x) to (o, y, x, channel), the row layout
        // extractPatches produces, so the patch embedding is one plain product.
        for (int64_t o = 0; o < hidden_; ++o)
            for (int64_t ch = 0; ch < c; ++ch)
                for (int64_t y = 0; y < p; ++y)
                    for (int64_t x = 0; x < p; ++x)
                        patchWeight_[((o * p + y) * p + x) * c + ch] = stored[((o * c + ch) * p + y) * p + x];
    } else {
        patchWeight_ = std::move(stored);
    }
    patchBias_ = weights.floats(kPrefix + "embeddings.patch_embedding.bias", { hidden_ });

    // The config value must lie in [1, INT32_MAX]; 224 is used when it is absent.
    imageSize_ = vision.integer<int64_t>("image_size", 224, 1, INT32_MAX);
    // A "valid" convolution: pixels past the last whole patch are not seen (384 = 27·14 + 6).
    const int64_t side = imageSize_ / patchSize_;
    if (side <= 0)
        throw Error("The vision image size " + std::to_string(imageSize_) + " is smaller than the patch size "
            + std::to_string(patchSize_));
    // One token per whole patch: 384 with patch 14 gives side 27 and 729 tokens per tile.
    patchesPerTile_ = side * side;
    scaleFactor_ = top.integer<int64_t>("scale_factor", 2, 1, INT32_MAX);
    // The pixel shuffle joins scale × scale blocks of patches, so the side must split into whole
    // blocks: side 27 with scale 2 throws, side 16 with scale 2 gives 8 × 8 output tokens.
    if (scaleFactor_ <= 0 || side % scaleFactor_ != 0)
        throw Error("The scale factor " + std::to_string(scaleFactor_) + " does not divide the " + std::to_string(side)
            + " patches per side");
    eps_ = vision.real("layer_norm_eps", 1e-6f);
    heads_ = vision.integer<int64_t>("num_attention_heads", 16, 1, INT32_MAX);
    // Each head takes hidden / heads columns; 768 wide with 12 heads gives 64 each, while 768 with
    // 10 heads throws.
    if (heads_ <= 0 || hidden_ % heads_ != 0)
        throw Error("The vision width " + std::to_string(hidden_) + " does not split into " + std::to_string(heads_)
            + " heads");

    // The table may be quantized; each of its patchesPerTile_ rows is looked up once into
    // positions_ [T, D], so both paths add plain floats per token.
    const Embedding positions(weights, kPrefix + "embeddings.position_embedding", quantization);
    if (positions.count() != patchesPerTile_ || positions.dimension() != hidden_)
        throw Error("The vision position embedding has " + std::to_string(positions.count()) + " × "
            + std::to_string(positions.dimension()) + " values where " + std::to_string(patchesPerTile_) + " × "
            + std::to_string(hidden_) + " are needed");
    positions_.resize(static_cast<size_t>(patchesPerTile_ * hidden_));
    for (int64_t i = 0; i < patchesPerTile_; ++i)
        positions.lookup(i, positions_.data() + i * hidden_);

    const int64_t layerCount = countLayers(weights);
    for (int64_t i = 0; i < layerCount; ++i) {
        const std::string prefix = kPrefix + "encoder.layers." + std::to_string(i) + ".";
        // Aggregate initialisation follows Layer's member order: the two norms' weights and
        // biases, then the q, k, v, output, fc1 and fc2 layers.
        Layer layer {
            weights.floats(prefix + "layer_norm1.weight", { hidden_ }),
            weights.floats(prefix + "layer_norm1.bias", { hidden_ }),
            weights.floats(prefix + "layer_norm2.weight", { hidden_ }),
            weights.floats(prefix + "layer_norm2.bias", { hidden_ }),
            Linear(weights, prefix + "self_attn.q_proj", quantization),
            Linear(weights, prefix + "self_attn.k_proj", quantization),
            Linear(weights, prefix + "self_attn.v_proj", quantization),
            Linear(weights, prefix + "self_attn.out_proj", quantization),
            Linear(weights, prefix + "mlp.fc1", quantization),
            Linear(weights, prefix + "mlp.fc2", quantization),
        };
        // The q, k and v biases go end to end into one 3·hidden vector, matching the [q | k | v]
        // rows that the batched paths' stacked weights produce.
        for (const char* name : { "self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj" }) {
            const std::vector<float> bias = biasOf(weights, prefix + name, hidden_);
            layer.qkvBias.insert(layer.qkvBias.end(), bias.begin(), bias.end());
        }
        layer.outputBias = biasOf(weights, prefix + "self_attn.out_proj", hidden_);
        layer.fc1Bias = biasOf(weights, prefix + "mlp.fc1", layer.fc1.outFeatures());
        layer.fc2Bias = biasOf(weights, prefix + "mlp.fc2", hidden_);
        // q, k, v and the output projection must all be hidden × hidden; the attention kernels and
        // the residual add assume it.
        for (const Linear* square : { &layer.query, &layer.key, &layer.value, &layer.output })
            if (square->inFeatures() != hidden_ || square->outFeatures() != hidden_)
                throw Error(prefix + "self_attn: the projections must be " + std::to_string(hidden_) + " × "
                    + std::to_string(hidden_));
        const Linear& fc1 = layer.fc1;
        const Linear& fc2 = layer.fc2;
        // fc1 must take hidden inputs, fc2 must give hidden outputs, and fc1's width feeds fc2;
        // that width is what the MLP buffers are sized from.
        if (fc1.inFeatures() != hidden_ || fc2.outFeatures() != hidden_ || fc2.inFeatures() != fc1.outFeatures())
            throw Error(prefix + "mlp: the layer sizes do not fit together");
        layers_.push_back(std::move(layer));
    }
    postNormWeight_ = weights.floats(kPrefix + "post_layernorm.weight", { hidden_ });
    postNormBias_ = weights.floats(kPrefix + "post_layernorm.bias", { hidden_ });

    // The connector reads pixel-shuffled rows, so it must take hidden · scale² values, e.g. 768 ·
    // 2 · 2 = 3072.
    projection_ = Linear(weights, "connector.modality_projection.proj", quantization);
    projectionBias_ = biasOf(weights, "connector.modality_projection.proj", projection_.outFeatures());
    if (projection_.inFeatures() != hidden_ * scaleFactor_ * scaleFactor_)
        throw Error("The connector takes " + std::to_string(projection_.inFeatures())
            + " values where the pixel shuffle gives " + std::to_string(hidden_ * scaleFactor_ * scaleFactor_));
}

// A thread count of zero or less, or one equal to the shared pool's size, uses the shared pool;
// any other count builds a pool that lives only for this call.
std::vector<float> VisionModel::encode(Array pixels, int threads) const
{
    ThreadPool& global = ThreadPool::global();
    if (threads <= 0 || threads == global.size()) return encode(std::move(pixels), global);
    ThreadPool pool(threads);
    return encode(std::move(pixels), pool);
}

std::vector<float> VisionModel::encode(Array pixels, ThreadPool& pool) const
{
    // Narrower towers, or machines where oneDNN reports neither path, take the float32 path below.
    if (hidden_ >= kBatchedWidth) {
        const onednn::ProductPath path = onednn::productPath();
        if (path == onednn::ProductPath::bfloat16) return runBatched<Bfloat16Products>(std::move(pixels), pool);
        if (path == onednn::ProductPath::int8) return runBatched<Int8Products>(std::move(pixels), pool);
    }
    FastKernels kernels { pool };
    return run(pixels, kernels);
}

std::vector<float> VisionModel::encodeReference(const Array& pixels) const
{
    ReferenceKernels kernels;
    return run(pixels, kernels);
}

// Pixels must be [tiles, imageSize, imageSize, channels] float values; the tile count itself is
// not limited here.
void VisionModel::checkPixels(const Array& pixels) const
{
    const std::vector<int64_t>& shape = pixels.shape();
    if (shape.size() != 4 || shape[1] != imageSize_ || shape[2] != imageSize_ || shape[3] != channels_)
        throw Error("The vision model takes pixels [tiles, " + std::to_string(imageSize_) + ", "
            + std::to_string(imageSize_) + ", " + std::to_string(channels_) + "], not " + shapeText(shape));
}

// The batched tower's products in bfloat16: every operand of a product is a bfloat16 copy, the
// layer norms write theirs directly, q/k/v and the MLP's inner values stay bfloat16.
class VisionModel::Bfloat16Products {
public:
    // Buffers are sized for the largest group of rows. normal_ holds one layer-norm or attention
    // row of `width` per input row, qkv_ the [q | k | v] rows, wide_ the MLP's inner rows and
    // perHead_ the 3 · rows · width values attentionBf16 takes as workspace.
    Bfloat16Products(int64_t rows, int64_t width, int64_t mlp, ThreadPool& pool)
        : pool_(pool)
        , width_(width)
        , normal_(static_cast<size_t>(rows * width))
        , qkv_(static_cast<size_t>(rows * 3 * width))
        , wide_(static_cast<size_t>(rows * mlp))
        , perHead_(static_cast<size_t>(rows * 3 * width))
        , qkvWeights_(static_cast<size_t>(3 * width * width))
        , outputWeights_(static_cast<size_t>(width * width))
        , fc1Weights_(static_cast<size_t>(mlp * width))
        , fc2Weights_(static_cast<size_t>(width * mlp))
    {
    }

    // Stacking q, k and v at offsets 0, width² and 2·width² makes one [3·width, width] matrix, so
    // a single product yields each row as [q | k | v].
    void load(const Layer& layer)
    {
        const int64_t square = width_ * width_;
        toBfloat16Rows(layer.query.matrix(), qkvWeights_.data(), pool_);
        toBfloat16Rows(layer.key.matrix(), qkvWeights_.data() + square, pool_);
        toBfloat16Rows(layer.value.matrix(), qkvWeights_.data() + 2 * square, pool_);
        toBfloat16Rows(layer.output.matrix(), outputWeights_.data(), pool_);
        toBfloat16Rows(layer.fc1.matrix(), fc1Weights_.data(), pool_);
        toBfloat16Rows(layer.fc2.matrix(), fc2Weights_.data(), pool_);
    }
    // Only the bfloat16 copy is written; x, the float32 residual stream, is left as it is.
    void norm(const float* x, int64_t m, const std::vector<float>& weight, const std::vector<float>& bias, float eps)
    {
        pool_.parallelFor(m, [&](int64_t first, int64_t last) {
            for (int64_t r = first; r < last; ++r)
                kernels::layerNormToBfloat16(
                    x + r * width_, weight.data(), bias.data(), eps, width_, normal_.data() + r * width_);
        });
    }
    // normal → attention over each tile → normal.
    void attention(int64_t tiles, int64_t tokens, int64_t heads, const std::vector<float>& bias)
    {
        // The q/k/v product adds the stacked bias and writes bfloat16; attentionBf16 then writes
        // its result back into normal_, whose normalised input is no longer needed, and addOutput
        // reads it from there.
        const int64_t m = tiles * tokens;
        kernels::ProductOptions options;
        options.bias = bias.data();
        options.bfloat16Output = true;
        kernels::matmulBf16(normal_.data(), m, width_, qkvWeights_.data(), 3 * width_, qkv_.data(), options, pool_);
        kernels::attentionBf16(
            qkv_.data(), tiles, tokens, heads, width_ / heads, normal_.data(), perHead_.data(), pool_);
    }
    // x += normal · Woᵀ + bias.
    void addOutput(float* x, int64_t m, const std::vector<float>& bias)
    {
        // accumulate makes the product add into the float32 stream x instead of overwriting it, so
        // the residual add costs no separate pass.
        kernels::ProductOptions options;
        options.bias = bias.data();
        options.accumulate = true;
        kernels::matmulBf16(normal_.data(), m, width_, outputWeights_.data(), width_, x, options, pool_);
    }
    // x += fc2(gelu(fc1(normal))).
    void addMlp(float* x, int64_t m, int64_t mlp, const std::vector<float>& fc1Bias, const std::vector<float>& fc2Bias)
    {
        // fc1 applies its bias and GELU inside the product and stores bfloat16 in wide_; fc2 then
        // adds its result and bias into x.
        kernels::ProductOptions expand, accumulate;
        expand.bias = fc1Bias.data();
        expand.gelu = expand.bfloat16Output = true;
        accumulate.bias = fc2Bias.data();
        accumulate.accumulate = true;
        kernels::matmulBf16(normal_.data(), m, width_, fc1Weights_.data(), mlp, wide_.data(), expand, pool_);
        kernels::matmulBf16(wide_.data(), m, mlp, fc2Weights_.data(), width_, x, accumulate, pool_);
    }

    // The connector goes through the layer's own forward on the pool, as the float32 path does.
    static void project(
        const Linear& projection, const std::vector<float>&, const float* x, int64_t m, float* y, ThreadPool& pool)
    {
        projection.forward(x, m, y, pool);
    }

private:
    ThreadPool& pool_;
    int64_t width_;
    LargeVector<uint16_t> normal_, qkv_, wide_, perHead_;
    // One layer's weights at a time: q, k, v stacked, then output, fc1, fc2.
    LargeVector<uint16_t> qkvWeights_, outputWeights_, fc1Weights_, fc2Weights_;
};

// The batched tower's products in int8 (machines with int8 dot products and no bfloat16
// units): inputs quantized per row, attention in int8 too, layer norms in float32.
class VisionModel::Int8Products {
public:
    // floats_ is reused for the layer norm's float rows, the attention output (width values per
    // row) and fc1's output (mlp per row), hence the larger of the two widths.
    Int8Products(int64_t rows, int64_t width, int64_t mlp, ThreadPool& pool)
        : pool_(pool)
        , width_(width)
        , floats_(static_cast<size_t>(rows * std::max(width, mlp)))
        , qkv_(static_cast<size_t>(rows * 3 * width))
    {
        normal_.resize(rows, width);
        remainder_.resize(rows, width);
        outputWeights_.resize(width, width);
        wide_.resize(rows, mlp);
        qkvWeights_.resize(3 * width, width);
        fc1Weights_.resize(mlp, width);
        fc2Weights_.resize(width, mlp);
    }

    // quantizeWeights writes each matrix at a starting row: q at 0, k at width and v at 2·width of
    // the [3·width, width] int8 matrix.
    void load(const Layer& layer)
    {
        kernels::quantizeWeights(layer.query.matrix(), 0, qkvWeights_, pool_);
        kernels::quantizeWeights(layer.key.matrix(), width_, qkvWeights_, pool_);
        kernels::quantizeWeights(layer.value.matrix(), 2 * width_, qkvWeights_, pool_);
        kernels::quantizeWeights(layer.output.matrix(), 0, outputWeights_, pool_);
        kernels::quantizeWeights(layer.fc1.matrix(), 0, fc1Weights_, pool_);
        kernels::quantizeWeights(layer.fc2.matrix(), 0, fc2Weights_, pool_);
    }
    void norm(const float* x, int64_t m, const std::vector<float>& weight, const std::vector<float>& bias, float eps)
    {
        // Resized to the current group's m rows, since the last group can be smaller than the
        // buffers were built for.
        normal_.resize(m, width_);
        pool_.parallelFor(m, [&](int64_t first, int64_t last) {
            for (int64_t r = first; r < last; ++r) {
                // Each row is normalised in float32, then quantized with a scale and zero point of
                // its own.
                float* row = floats_.data() + r * width_;
                kernels::layerNorm(x + r * width_, weight.data(), bias.data(), eps, width_, row);
                kernels::quantizeRow(row, width_, normal_.values.data() + r * width_, normal_.scales.data() + r,
                    normal_.zeros.data() + r);
            }
        });
    }
    void attention(int64_t tiles, int64_t tokens, int64_t heads, const std::vector<float>& bias)
    {
        const int64_t m = tiles * tokens;
        kernels::ProductOptions options;
        options.bias = bias.data();
        // The int8 product writes float q/k/v rows with the stacked bias; attentionInt8 puts its
        // float output in floats_.
        kernels::matmulInt8(normal_, qkvWeights_, qkv_.data(), options, pool_);
        kernels::attentionInt8(qkv_.data(), tiles, tokens, heads, width_ / heads, floats_.data(), pool_);
        // Each attention output row is stored as two int8 rows, normal_ and remainder_, which
        // addOutput runs through the same weights and sums.
        remainder_.resize(m, width_);
        pool_.parallelFor(m, [&](int64_t first, int64_t last) {
            kernels::quantizeRowsSplit(floats_.data(), width_, first, last - first, normal_, remainder_);
        });
    }
    // The output projection's input in two bytes: with one, its error reached the features nearly
    // whole (the attention's own softmax damps what q/k/v lose; nothing damps this).
    void addOutput(float* x, int64_t, const std::vector<float>& bias)
    {
        // Only the first product carries the bias, so it is added once; both accumulate into x.
        kernels::ProductOptions first, second;
        first.bias = bias.data();
        first.accumulate = second.accumulate = true;
        kernels::matmulInt8(normal_, outputWeights_, x, first, pool_);
        kernels::matmulInt8(remainder_, outputWeights_, x, second, pool_);
    }
    void addMlp(float* x, int64_t m, int64_t mlp, const std::vector<float>& fc1Bias, const std::vector<float>& fc2Bias)
    {
        kernels::ProductOptions expand, accumulate;
        expand.bias = fc1Bias.data();
        expand.gelu = true;
        accumulate.bias = fc2Bias.data();
        accumulate.accumulate = true;
        // fc1's float output with GELU goes to floats_, is quantized per row into wide_, and fc2
        // adds its product and bias into x.
        kernels::matmulInt8(normal_, fc1Weights_, floats_.data(), expand, pool_);
        wide_.resize(m, mlp);
        pool_.parallelFor(m, [&](int64_t first, int64_t last) {
            kernels::quantizeRows(floats_.data(), mlp, first, last - first, wide_);
        });
        kernels::matmulInt8(wide_, fc2Weights_, x, accumulate, pool_);
    }

    // The connector too: its error goes straight into the features (a fifth of int8's error
    // there, for well under 1% of the tower's work).
    static void project(
        const Linear& projection, const std::vector<float>& bias, const float* x, int64_t m, float* y, ThreadPool& pool)
    {
        // A float32 product followed by a per-row bias add, as the int8 products are left out of
        // the connector.
        const int64_t n = projection.outFeatures();
        kernels::matmulFloat32(projection.matrix(), x, m, y, pool);
        pool.parallelFor(m, [&](int64_t first, int64_t last) {
            for (int64_t r = first; r < last; ++r)
                kernels::add(y + r * n, bias.data(), n, y + r * n);
        });
    }

private:
    ThreadPool& pool_;
    int64_t width_;
    LargeVector<float> floats_, qkv_;
    Int8Rows normal_, remainder_, wide_;
    Int8Weights qkvWeights_, outputWeights_, fc1Weights_, fc2Weights_;
};

template <typename Products> std::vector<float> VisionModel::runBatched(Array pixels, ThreadPool& pool) const
{
    checkPixels(pixels);
    std::span<const float> values = pixels.floats();
    const int64_t tiles = pixels.dim(0);
    // F is the MLP width shared by all layers, so one Products object fits every layer.
    const int64_t T = patchesPerTile_, D = hidden_, F = mlpSize(), side = imageSize_ / patchSize_;
    const int64_t patchValues = patchSize_ * patchSize_ * channels_;
    const int64_t tileValues = imageSize_ * imageSize_ * channels_;
    const int64_t shuffledWidth = D * scaleFactor_ * scaleFactor_;
    const int64_t outWidth = outputSize();
    // Groups of equal size: 13 tiles of 1024 rows go as 2 + 2 + 2 + 2 + 2 + 2 + 1.
    const int64_t groups
        = (tiles + std::max<int64_t>(1, kBatchedGroupRows / T) - 1) / std::max<int64_t>(1, kBatchedGroupRows / T);
    const int64_t groupTiles = (tiles + groups - 1) / std::max<int64_t>(1, groups);
    // Row capacity of every group workspace; the last group may use less.
    const int64_t groupRows = std::min(tiles, groupTiles) * T;

    // The output is filled group by group at each group's first tile's offset, so each feature row
    // is written exactly once.
    std::vector<float> features(static_cast<size_t>(featureRows(tiles) * outWidth));
    // x: the residual stream of every tile [tiles · T, D]. Each stage's workspace (a group's
    // patches, the layers' products, a group's pixel-shuffled rows) lives only through its stage,
    // and the pixels go after the first: the encode's peak is the stream plus one workspace.
    LargeVector<float> x(static_cast<size_t>(tiles * T * D));
    // Held in an optional so its memory is released right after the patch embedding.
    auto patches = std::make_optional<LargeVector<float>>(static_cast<size_t>(groupRows * patchValues));
    // Calls `step` for consecutive groups of groupTiles tiles, the last one holding whatever
    // remains.
    const auto forEachGroup = [&](const std::function<void(int64_t firstTile, int64_t count)>& step) {
        for (int64_t firstTile = 0; firstTile < tiles; firstTile += groupTiles)
            step(firstTile, std::min(groupTiles, tiles - firstTile));
    };

    // A non-owning float32 [D, patch·patch·channels] view over patchWeight_, so the shared matmul
    // can use it.
    MatrixView patchMatrix;
    patchMatrix.rows = D;
    patchMatrix.cols = patchValues;
    patchMatrix.data = reinterpret_cast<const std::byte*>(patchWeight_.data());
    patchMatrix.type = TensorType::f32;

    // Patch embedding (a small product: float32), then bias and position.
    forEachGroup([&](int64_t firstTile, int64_t count) {
        float* rows = x.data() + firstTile * T * D;
        pool.parallelFor(count, [&](int64_t first, int64_t last) {
            for (int64_t t = first; t < last; ++t)
                extractPatches(values.data() + (firstTile + t) * tileValues, imageSize_, patchSize_, channels_,
                    patches->data() + t * T * patchValues);
        });
        kernels::matmul(patchMatrix, patches->data(), count * T, rows, pool);
        // A group starts on a tile boundary, so r % T is the token's position within its tile.
        pool.parallelFor(count * T, [&](int64_t first, int64_t last) {
            for (int64_t r = first; r < last; ++r) {
                float* row = rows + r * D;
                kernels::add(row, patchBias_.data(), D, row);
                kernels::add(row, positions_.data() + (r % T) * D, D, row);
            }
        });
    });
    // The pixels are not read again: where the caller moved them in, they go now.
    values = {};
    // pixels is taken by value, so clearing it frees the image data when the caller moved it in.
    pixels = Array {};
    patches.reset();

    // Optional so its per-layer weight copies and workspaces are freed before the connector stage.
    auto products = std::make_optional<Products>(groupRows, D, F, pool);
    // Layers are the outer loop: each layer's weights are converted once and then applied to every
    // group, which is why the whole stream x must exist at once.
    for (const Layer& layer : layers_) {
        products->load(layer);
        forEachGroup([&](int64_t firstTile, int64_t count) {
            float* rows = x.data() + firstTile * T * D;
            const int64_t m = count * T;
            products->norm(rows, m, layer.norm1Weight, layer.norm1Bias, eps_);
            products->attention(count, T, heads_, layer.qkvBias);
            products->addOutput(rows, m, layer.outputBias);
            products->norm(rows, m, layer.norm2Weight, layer.norm2Bias, eps_);
            products->addMlp(rows, m, F, layer.fc1Bias, layer.fc2Bias);
        });
    }
    products.reset();
    // The shuffle keeps the value count: tokensPerTile · shuffledWidth = (side/s)² · D · s² = T ·
    // D, so groupRows · D holds a group.
    LargeVector<float> shuffled(static_cast<size_t>(groupRows * D));

    // Post norm (in place: the stream is not needed after it), pixel shuffle, connector.
    forEachGroup([&](int64_t firstTile, int64_t count) {
        float* rows = x.data() + firstTile * T * D;
        pool.parallelFor(count * T, [&](int64_t first, int64_t last) {
            for (int64_t r = first; r < last; ++r)
                kernels::layerNorm(rows + r * D, postNormWeight_.data(), postNormBias_.data(), eps_, D, rows + r * D);
        });
        pool.parallelFor(count, [&](int64_t first, int64_t last) {
            for (int64_t t = first; t < last; ++t)
                pixelShuffle(
                    rows + t * T * D, side, D, scaleFactor_, shuffled.data() + t * tokensPerTile() * shuffledWidth);
        });
        // Each group's features land at its first tile's offset, tokensPerTile rows per tile.
        Products::project(projection_, projectionBias_, shuffled.data(), count * tokensPerTile(),
            features.data() + firstTile * tokensPerTile() * outWidth, pool);
    });
    return features;
}

// Processes up to kRowsPerChunk / T tiles at a time, at least one, taking each chunk through every
// layer, the post norm and the connector before starting the next.
template <typename Kernels> std::vector<float> VisionModel::run(const Array& pixels, Kernels& kernels) const
{
    checkPixels(pixels);
    const std::vector<int64_t>& shape = pixels.shape();
    const std::span<const float> values = pixels.floats();
    const int64_t tiles = shape[0];
    const int64_t T = patchesPerTile_, D = hidden_, side = imageSize_ / patchSize_;
    const int64_t patchValues = patchSize_ * patchSize_ * channels_;
    const int64_t tileValues = imageSize_ * imageSize_ * channels_;
    const int64_t widest = std::max(D, mlpSize());
    const int64_t shuffledWidth = D * scaleFactor_ * scaleFactor_;
    const int64_t outWidth = outputSize();
    const int64_t tilesPerChunk = std::max<int64_t>(1, kRowsPerChunk / T);

    std::vector<float> features(static_cast<size_t>(featureRows(tiles) * outWidth));
    const int64_t chunkRows = std::min(tiles, tilesPerChunk) * T;
    // x is the residual stream, h takes each layer norm's output and then the attention output,
    // q/k/v hold the projections, and q is reused for the output projection's and fc2's results
    // once attention has read it.
    std::vector<float> x(chunkRows * D), h(chunkRows * D), q(chunkRows * D), k(chunkRows * D), v(chunkRows * D);
    // wide holds in turn the extracted patches, fc1's output and the shuffled rows, hence the
    // largest of those widths per row.
    std::vector<float> wide(chunkRows * std::max(widest, patchValues));

    MatrixView patchMatrix;
    patchMatrix.rows = D;
    patchMatrix.cols = patchValues;
    patchMatrix.data = reinterpret_cast<const std::byte*>(patchWeight_.data());
    patchMatrix.type = TensorType::f32;

    for (int64_t firstTile = 0; firstTile < tiles; firstTile += tilesPerChunk) {
        const int64_t count = std::min(tilesPerChunk, tiles - firstTile);
        const int64_t m = count * T;

        // Patch embedding as one product: [m, patch·patch·3] · Wᵀ, then bias and position.
        for (int64_t t = 0; t < count; ++t)
            extractPatches(values.data() + (firstTile + t) * tileValues, imageSize_, patchSize_, channels_,
                wide.data() + t * T * patchValues);
        kernels.matmul(patchMatrix, wide.data(), m, x.data());
        // Both the convolution bias and the tile's position row are added; r % T is the token's
        // position within its tile.
        for (int64_t r = 0; r < m; ++r) {
            float* row = x.data() + r * D;
            const float* position = positions_.data() + (r % T) * D;
            for (int64_t c = 0; c < D; ++c)
                row[c] += patchBias_[c] + position[c];
        }

        for (const Layer& layer : layers_) {
            // fc1's own width, which the constructor matched to fc2's input.
            const int64_t F = layer.fc1.outFeatures();
            kernels.layerNorm(x.data(), layer.norm1Weight, layer.norm1Bias, eps_, m, D, h.data());
            kernels.linear(layer.query, h.data(), m, q.data());
            kernels.linear(layer.key, h.data(), m, k.data());
            kernels.linear(layer.value, h.data(), m, v.data());
            // Attention runs per tile over its T tokens, so tiles in one chunk never attend to
            // each other.
            for (int64_t t = 0; t < count; ++t)
                kernels.attention(q.data() + t * T * D, k.data() + t * T * D, v.data() + t * T * D, T, heads_,
                    D / heads_, h.data() + t * T * D);
            kernels.linear(layer.output, h.data(), m, q.data());
            kernels.add(x.data(), q.data(), m, D);

            kernels.layerNorm(x.data(), layer.norm2Weight, layer.norm2Bias, eps_, m, D, h.data());
            kernels.linear(layer.fc1, h.data(), m, wide.data());
            kernels.gelu(wide.data(), m, F);
            kernels.linear(layer.fc2, wide.data(), m, q.data());
            kernels.add(x.data(), q.data(), m, D);
        }
        // The post norm goes to h, leaving x as it is, and the shuffle reads from h.
        kernels.layerNorm(x.data(), postNormWeight_, postNormBias_, eps_, m, D, h.data());

        // Each tile gives (side/scale)² connector rows.
        const int64_t shuffledRows = count * tokensPerTile();
        for (int64_t t = 0; t < count; ++t)
            pixelShuffle(
                h.data() + t * T * D, side, D, scaleFactor_, wide.data() + t * tokensPerTile() * shuffledWidth);
        // The connector writes straight into the chunk's place in the output.
        kernels.linear(
            projection_, wide.data(), shuffledRows, features.data() + firstTile * tokensPerTile() * outWidth);
    }
    return features;
}

} // namespace glintra::runtime
