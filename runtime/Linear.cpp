/*
 * Turns checkpoint weight tensors into checked matrix views, either plain float or
 * group-quantized, and runs them as linear layers or embedding lookups. matrixView checks dtypes
 * and shapes and fills a MatrixView. Linear and Embedding each hold one view. Linear::forward runs
 * the pooled matmul kernel and then adds an optional bias row by row. forwardShared does the same
 * for several layers reading one input. Embedding dequantizes single rows. The reference variants
 * call the plain reference kernels without a pool.
 */
#include "runtime/Linear.h"

#include "runtime/Error.h"

namespace glintra::runtime {

namespace {

// These are the float dtypes an unquantized weight may have; scales and biases must also be one of
// them.
bool isFloatType(TensorType type)
{
    return type == TensorType::f32 || type == TensorType::f16 || type == TensorType::bf16;
}

// Every message names the file and the tensor prefix; being noreturn, a call can end a branch.
[[noreturn]] void fail(const std::string& prefix, const std::string& problem)
{
    throw Error("model.safetensors: " + prefix + ": " + problem);
}

} // namespace

MatrixView matrixView(const Weights& weights, const std::string& prefix, const QuantizationConfig& quantization)
{
    const TensorInfo& weight = weights.get(prefix + ".weight");
    if (weight.shape.size() != 2) fail(prefix, "weight is not a matrix");
    MatrixView view;
    view.rows = weight.shape[0];
    const TensorInfo* scales = weights.find(prefix + ".scales");
    // Without a scales tensor the weight counts as unquantized, so its second dimension is already
    // the column count.
    if (!scales) {
        if (!isFloatType(weight.type))
            fail(prefix, "unsupported dtype " + std::string(typeName(weight.type)) + " for an unquantized weight");
        view.cols = weight.shape[1];
        view.data = weight.data;
        view.type = weight.type;
        return view;
    }
    // Once scales exist, biases are required too, fetched with get rather than the optional find.
    const TensorInfo& biases = weights.get(prefix + ".biases");
    // Bits and group size are looked up per module, so layers of one checkpoint may differ.
    const QuantizationSpec spec = quantization.forModule(prefix);
    if (spec.bits != 4 && spec.bits != 8)
        fail(prefix, "unsupported quantization bits " + std::to_string(spec.bits) + " (4 and 8 are supported)");
    if (spec.groupSize != 32 && spec.groupSize != 64 && spec.groupSize != 128)
        fail(prefix, "unsupported quantization group size " + std::to_string(spec.groupSize));
    if (weight.type != TensorType::u32) fail(prefix, "quantized weight is not uint32");
    if (!isFloatType(scales->type) || biases.type != scales->type)
        fail(prefix, "scales and biases must share one float dtype");
    if (scales->shape.size() != 2 || scales->shape != biases.shape || scales->shape[0] != view.rows)
        fail(prefix, "scales or biases shape does not match the weight");
    // Each uint32 word packs 32 / bits values. For example, 4 bits and 256 words give 2048
    // columns, and with groups of 64 the scales need 32 columns.
    const int64_t cols = weight.shape[1] * 32 / spec.bits;
    if (scales->shape[1] * spec.groupSize != cols)
        fail(prefix,
            "shape mismatch: " + std::to_string(weight.shape[1]) + " packed words and "
                + std::to_string(scales->shape[1]) + " groups do not fit " + std::to_string(spec.bits)
                + " bits in groups of " + std::to_string(spec.groupSize));
    view.cols = cols;
    view.quantized = true;
    view.words = reinterpret_cast<const uint32_t*>(weight.data);
    view.scales = scales->data;
    view.biases = biases.data;
    view.scaleType = scales->type;
    view.bits = spec.bits;
    view.groupSize = spec.groupSize;
    return view;
}

Linear::Linear(const Weights& weights, const std::string& prefix, const QuantizationConfig& quantization)
    : matrix_(matrixView(weights, prefix, quantization))
{
    // An optional bias is read as floats of length rows, one per output feature.
    if (weights.contains(prefix + ".bias")) bias_ = weights.floats(prefix + ".bias", { matrix_.rows });
}

void Linear::forward(const float* x, int64_t m, float* y, ThreadPool& pool) const
{
    kernels::matmul(matrix_, x, m, y, pool);
    // The bias is added in place to each of the m output rows after the matmul.
    if (!bias_.empty())
        for (int64_t i = 0; i < m; ++i)
            kernels::add(y + i * matrix_.rows, bias_.data(), matrix_.rows, y + i * matrix_.rows);
}

void Linear::forwardShared(
    std::span<const Linear* const> layers, const float* x, int64_t m, std::span<float* const> ys, ThreadPool& pool)
{
    // The views are gathered so that one kernel call can serve all layers from the same input x.
    std::vector<const MatrixView*> matrices;
    for (const Linear* layer : layers)
        matrices.push_back(&layer->matrix_);
    kernels::matmulShared(matrices, x, m, ys, pool);
    // Biases are applied per layer afterwards; layers without one are skipped.
    for (size_t k = 0; k < layers.size(); ++k) {
        const Linear& layer = *layers[k];
        if (layer.bias_.empty()) continue;
        for (int64_t i = 0; i < m; ++i)
            kernels::add(
                ys[k] + i * layer.matrix_.rows, layer.bias_.data(), layer.matrix_.rows, ys[k] + i * layer.matrix_.rows);
    }
}

void Linear::forwardReference(const float* x, int64_t m, float* y) const
{
    reference::matmul(matrix_, x, m, y);
    if (!bias_.empty())
        for (int64_t i = 0; i < m; ++i)
            reference::add(y + i * matrix_.rows, bias_.data(), matrix_.rows, y + i * matrix_.rows);
}

Embedding::Embedding(const Weights& weights, const std::string& prefix, const QuantizationConfig& quantization)
    : matrix_(matrixView(weights, prefix, quantization))
{
}

void Embedding::lookup(int64_t id, float* out) const
{
    // Ids are checked against the table's row count before any row is read; negative ids are
    // rejected too.
    if (id < 0 || id >= matrix_.rows) throw Error("token id " + std::to_string(id) + " is outside the embedding table");
    // Exactly one row is dequantized (or converted) into out, which takes dimension() floats.
    kernels::dequantizeRows(matrix_, id, 1, out);
}

void Embedding::lookupReference(int64_t id, float* out) const
{
    if (id < 0 || id >= matrix_.rows) throw Error("token id " + std::to_string(id) + " is outside the embedding table");
    reference::dequantizeRows(matrix_, id, 1, out);
}

} // namespace glintra::runtime
