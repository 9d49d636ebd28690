#include "runtime/OneDnn.h"

#include "runtime/Array.h"

#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <map>
#include <string>
#include <tuple>

namespace glintra::runtime::onednn {

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

constexpr size_t maximumPrimitives = 1024;

struct Context {
    dnnl::engine engine { dnnl::engine::kind::cpu, 0 };
};

Context& context()
{
    static Context instance;
    return instance;
}

dnnl::memory::desc targetDesc(int64_t m, int64_t n, int64_t stride)
{
    return dnnl::memory::desc({ m, n }, dt::f32, dnnl::memory::dims { stride, 1 });
}

dnnl::memory::desc weightsDesc(int64_t k, int64_t n, bool transposed)
{
    return dnnl::memory::desc({ k, n }, dt::bf16, transposed ? tag::ab : tag::ba);
}

dnnl::matmul::primitive_desc describe(Context& c, int64_t m, int64_t k, int64_t n, int64_t stride, bool transposed)
{
    const dnnl::memory::desc source({ m, k }, dt::bf16, tag::ab);
    const dnnl::memory::desc weights = weightsDesc(k, n, transposed);
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(source, weights, targetDesc(m, n, stride)), c.engine);
}

} // namespace

bool bf16Available()
{
    static const bool available = [] {
        try {
            const std::string implementation = describe(context(), 64, 64, 64, 64, false).impl_info_str();
            return implementation.find("amx") != std::string::npos || implementation.find("bf16") != std::string::npos;
        } catch (const dnnl::error&) {
            return false;
        }
    }();
    return available;
}

void matmulBf16(const uint16_t* x, int64_t m, int64_t k, const uint16_t* w, int64_t n, float* y, int64_t yStride,
    bool weightsTransposed)
{
    // Each thread keeps its own primitives: one primitive run from several threads at once
    // shares its scratchpad, which the AMX kernels do not survive.
    struct Local {
        dnnl::stream stream { context().engine };
        std::map<std::tuple<int64_t, int64_t, int64_t, int64_t, bool>, dnnl::matmul> primitives;
    };
    try {
        thread_local Local local;
        const auto key = std::make_tuple(m, k, n, yStride, weightsTransposed);
        auto found = local.primitives.find(key);
        if (found == local.primitives.end()) {
            // Prompt lengths vary from image to image: keep the cache from growing without end.
            if (local.primitives.size() >= maximumPrimitives) local.primitives.clear();
            found = local.primitives.emplace(key, dnnl::matmul(describe(context(), m, k, n, yStride, weightsTransposed))).first;
        }
        // oneDNN runs on OpenMP threads of the calling thread: one here, the pool does the splitting.
        if (omp_get_max_threads() != 1) omp_set_num_threads(1);
        const dnnl::engine& engine = context().engine;
        dnnl::memory sourceMemory({ { m, k }, dt::bf16, tag::ab }, engine, const_cast<uint16_t*>(x));
        dnnl::memory weightsMemory(weightsDesc(k, n, weightsTransposed), engine, const_cast<uint16_t*>(w));
        dnnl::memory targetMemory(targetDesc(m, n, yStride), engine, y);
        found->second.execute(local.stream,
            { { DNNL_ARG_SRC, sourceMemory }, { DNNL_ARG_WEIGHTS, weightsMemory }, { DNNL_ARG_DST, targetMemory } });
        local.stream.wait();
    } catch (const dnnl::error& error) {
        throw Error(std::string("oneDNN matmul failed: ") + error.what());
    }
}

} // namespace glintra::runtime::onednn
