#pragma once

#include "runtime/Kernels.h"

#include <cstdint>

namespace glintra::runtime {

class ThreadPool;

// Products with many input rows (a vision tile is 729 or 1024 of them) through oneDNN: the
// weight matrix is unpacked for the call (to bfloat16 where the CPU multiplies it natively,
// AMX or AVX-512 BF16, else float32) and multiplied in one threaded call. Measured here at
// the tower's shapes it runs several times faster than per-thread float BLAS.
// y[m, rows] = x[m, cols] · Wᵀ; the pool unpacks, oneDNN's own threads (as many as the
// pool has) multiply.
void denseMatmul(const MatrixView& w, const float* x, int64_t m, float* y, ThreadPool& pool);

// Whether denseMatmul rounds its operands to bfloat16 on this CPU.
bool denseMatmulUsesBfloat16();

} // namespace glintra::runtime
