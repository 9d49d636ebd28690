#pragma once

#include "runtime/Kernels.h"
#include "runtime/Weights.h"

#include <span>
#include <string>
#include <vector>

namespace glintra::runtime {

class ThreadPool;

// A linear layer of the checkpoint (y = x · Wᵀ + bias), read from `<prefix>.weight`,
// `<prefix>.scales`/`.biases` (quantized exactly when scales exist) and `<prefix>.bias`.
// The weights stay in the file's mapping.
class Linear {
public:
    Linear() = default;
    Linear(const Weights& weights, const std::string& prefix, const QuantizationConfig& quantization);

    int64_t inFeatures() const { return matrix_.cols; }
    int64_t outFeatures() const { return matrix_.rows; }
    bool quantized() const { return matrix_.quantized; }
    bool hasBias() const { return !bias_.empty(); }
    const MatrixView& matrix() const { return matrix_; }

    // y[m, out] = x[m, in] · Wᵀ (+ bias).
    void forward(const float* x, int64_t m, float* y, ThreadPool& pool) const;
    void forwardReference(const float* x, int64_t m, float* y) const;
    // Several layers on one input at once (q, k, v): ys[k] = layers[k](x).
    static void forwardShared(
        std::span<const Linear* const> layers, const float* x, int64_t m, std::span<float* const> ys, ThreadPool& pool);

private:
    MatrixView matrix_;
    std::vector<float> bias_;
};

// An embedding table, quantized or float: one row per id.
class Embedding {
public:
    Embedding() = default;
    Embedding(const Weights& weights, const std::string& prefix, const QuantizationConfig& quantization);

    int64_t count() const { return matrix_.rows; }
    int64_t dimension() const { return matrix_.cols; }
    void lookup(int64_t id, float* out) const; // throws Error for an id out of range
    void lookupReference(int64_t id, float* out) const;

private:
    MatrixView matrix_;
};

// The weight matrix at `<prefix>` as a view, checked against the file (used by both classes).
MatrixView matrixView(const Weights& weights, const std::string& prefix, const QuantizationConfig& quantization);

} // namespace glintra::runtime
