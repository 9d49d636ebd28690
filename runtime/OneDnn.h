#pragma once

#include <cstdint>

namespace glintra::runtime::onednn {

// Whether oneDNN multiplies bfloat16 on this machine's own units (AMX or AVX-512 BF16); without
// them its bfloat16 products are slower than float32 BLAS and are not used.
bool bf16Available();

// y[m, n] = x[m, k] · Wᵀ with x and W ([n, k], row-major; [k, n] when `weightsTransposed`) in
// bfloat16 and y in float32 (rows `yStride` apart), on the calling thread alone: the pool splits
// the work. Primitives are built once per shape and thread and kept. oneDNN takes its AMX
// kernels only when y is dense (yStride == n).
void matmulBf16(const uint16_t* x, int64_t m, int64_t k, const uint16_t* w, int64_t n, float* y, int64_t yStride,
    bool weightsTransposed = false);

} // namespace glintra::runtime::onednn
