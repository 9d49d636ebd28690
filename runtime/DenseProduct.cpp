#include "runtime/DenseProduct.h"

#include "runtime/Scratch.h"
#include "runtime/ThreadPool.h"

#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <mutex>
#include <vector>

namespace glintra::runtime {

namespace {

// Rows of W unpacked per piece of work: a few hundred kB of float32 scratch per thread.
constexpr int64_t kUnpackRows = 32;
constexpr int kScratchSlot = 6; // slots 0–2 belong to the shared kernels, 5 to attention

dnnl::engine& cpuEngine()
{
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

// Round to nearest even, without the NaN care of the shared conversion so the loops vectorise:
// weights and activations here are finite.
inline uint16_t toBfloat16(float value)
{
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

void convertRange(const float* source, int64_t count, uint16_t* target)
{
    for (int64_t i = 0; i < count; ++i) target[i] = toBfloat16(source[i]);
}

// Buffers kept between calls, so the per-layer products allocate nothing.
struct Buffers {
    std::vector<uint16_t> weights, input;
    std::vector<float> floatWeights;
};

Buffers& buffers()
{
    thread_local Buffers held;
    return held;
}

// Restores the calling thread's OpenMP team size (1, for BLAS) when the product is done.
class OpenMPThreads {
public:
    explicit OpenMPThreads(int threads)
        : previous_(omp_get_max_threads())
    {
        omp_set_num_threads(threads);
    }
    ~OpenMPThreads() { omp_set_num_threads(previous_); }

private:
    int previous_;
};

} // namespace

bool denseMatmulUsesBfloat16()
{
    static const bool native = dnnl::get_effective_cpu_isa() >= dnnl::cpu_isa::avx512_core_bf16;
    return native;
}

void denseMatmul(const MatrixView& w, const float* x, int64_t m, float* y, ThreadPool& pool)
{
    if (m <= 0 || w.rows <= 0) return;
    const bool bfloat = denseMatmulUsesBfloat16();
    Buffers& held = buffers();
    const size_t weightCount = static_cast<size_t>(w.rows * w.cols);

    // Unpack W (quantized or stored float) row block by row block on the pool.
    const void* weightData = nullptr;
    if (bfloat) {
        held.weights.resize(weightCount);
        pool.parallelFor(w.rows, [&](int64_t first, int64_t last) {
            float* rows = Scratch::floats(kScratchSlot, static_cast<size_t>(kUnpackRows * w.cols));
            for (int64_t r = first; r < last; r += kUnpackRows) {
                const int64_t count = std::min(kUnpackRows, last - r);
                kernels::dequantizeRows(w, r, count, rows);
                convertRange(rows, count * w.cols, held.weights.data() + r * w.cols);
            }
        }, kUnpackRows);
        held.input.resize(static_cast<size_t>(m * w.cols));
        pool.parallelFor(m * w.cols, [&](int64_t first, int64_t last) {
            convertRange(x + first, last - first, held.input.data() + first);
        }, 4096);
        weightData = held.weights.data();
    } else if (!w.quantized && w.type == TensorType::f32) {
        weightData = w.data;
    } else {
        held.floatWeights.resize(weightCount);
        pool.parallelFor(w.rows, [&](int64_t first, int64_t last) {
            kernels::dequantizeRows(w, first, last - first, held.floatWeights.data() + first * w.cols);
        }, kUnpackRows);
        weightData = held.floatWeights.data();
    }

    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const dt operand = bfloat ? dt::bf16 : dt::f32;
    const dnnl::memory::desc source({ m, w.cols }, operand, tag::ab);
    const dnnl::memory::desc weights({ w.cols, w.rows }, operand, tag::ba); // W is [rows, cols] row-major
    const dnnl::memory::desc target({ m, w.rows }, dt::f32, tag::ab);
    dnnl::engine& engine = cpuEngine();
    const dnnl::matmul::primitive_desc description(dnnl::matmul::desc(source, weights, target), engine);
    const dnnl::matmul product(description);

    dnnl::memory sourceMemory(source, engine, bfloat ? static_cast<void*>(held.input.data()) : const_cast<float*>(x));
    dnnl::memory weightMemory(weights, engine, const_cast<void*>(weightData));
    dnnl::memory targetMemory(target, engine, y);
    dnnl::stream stream(engine);
    const OpenMPThreads threads(pool.size());
    product.execute(stream, { { DNNL_ARG_SRC, sourceMemory }, { DNNL_ARG_WEIGHTS, weightMemory }, { DNNL_ARG_DST, targetMemory } });
    stream.wait();
}

} // namespace glintra::runtime
