#pragma once

#include "runtime/Array.h"
#include "runtime/Linear.h"
#include "runtime/Weights.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <vector>

namespace glintra::runtime {

class ThreadPool;

// The checkpoint's vision tower (SigLIP: patch embedding, position embedding, pre-norm
// encoder layers, post layer norm) and the connector (pixel shuffle, then a projection to
// the text model's width). The weights stay in the file's mapping.
class VisionModel {
public:
    // `config` is the whole config.json. Shapes come from the tensors; the file's values only
    // fill in what no shape tells (eps, head count, scale factor). Throws Error.
    VisionModel(const Weights& weights, const nlohmann::json& config);

    // pixels [tiles, h, w, 3] float32 (normalised) → features [tiles · image_seq_len, text hidden
    // size], row-major, tiles in order. `threads` ≤ 0 uses every core.
    std::vector<float> encode(Array pixels, int threads) const;
    // The same on a pool the caller already runs.
    std::vector<float> encode(Array pixels, ThreadPool& pool) const;
    // The same through the plain kernels (slow; for checking).
    std::vector<float> encodeReference(const Array& pixels) const;

    int64_t featureRows(int64_t tiles) const { return tiles * tokensPerTile(); }
    int64_t tokensPerTile() const { return patchesPerTile_ / (scaleFactor_ * scaleFactor_); }
    int64_t patchesPerTile() const { return patchesPerTile_; }
    int64_t patchSize() const { return patchSize_; }
    int64_t hiddenSize() const { return hidden_; }
    int64_t headCount() const { return heads_; }
    int64_t layerCount() const { return static_cast<int64_t>(layers_.size()); }
    int64_t mlpSize() const { return layers_.empty() ? 0 : layers_.front().fc1.outFeatures(); }
    int64_t scaleFactor() const { return scaleFactor_; }
    int64_t imageSize() const { return imageSize_; }
    int64_t outputSize() const { return projection_.outFeatures(); }

private:
    struct Layer {
        std::vector<float> norm1Weight, norm1Bias, norm2Weight, norm2Bias;
        Linear query, key, value, output, fc1, fc2;
        // The products' biases (zeros where the file has none); q, k and v side by side.
        std::vector<float> qkvBias, outputBias, fc1Bias, fc2Bias;
    };

    template <typename Kernels> std::vector<float> run(const Array& pixels, Kernels& kernels) const;
    // The tower with all tiles of a chunk in each product, on oneDNN: Products is one of the two
    // classes below (bfloat16 or int8 operands).
    class Bfloat16Products;
    class Int8Products;
    template <typename Products> std::vector<float> runBatched(Array pixels, ThreadPool& pool) const;
    void checkPixels(const Array& pixels) const;

    int64_t imageSize_ = 0;
    int64_t patchSize_ = 0;
    int64_t channels_ = 3;
    int64_t hidden_ = 0;
    int64_t heads_ = 0;
    int64_t patchesPerTile_ = 0;
    int64_t scaleFactor_ = 1;
    float eps_ = 1e-6f;
    std::vector<float> patchWeight_; // [hidden, patch·patch·channels], channels last
    std::vector<float> patchBias_;
    std::vector<float> positions_; // [patchesPerTile, hidden]
    std::vector<Layer> layers_;
    std::vector<float> postNormWeight_, postNormBias_;
    Linear projection_;
    std::vector<float> projectionBias_; // zeros where the file has none
};

} // namespace glintra::runtime
