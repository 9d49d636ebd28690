#include "runtime/OneDnn.h"

#include "runtime/Array.h"

#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace glintra::runtime::onednn {

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

struct Context {
    dnnl::engine engine { dnnl::engine::kind::cpu, 0 };
    dnnl::stream stream { engine };
    std::mutex mutex;
    std::map<std::tuple<int64_t, int64_t, int64_t>, dnnl::matmul> primitives;
};

Context& context()
{
    static Context instance;
    return instance;
}

dnnl::matmul::primitive_desc describe(Context& c, int64_t m, int64_t k, int64_t n)
{
    const dnnl::memory::desc source({ m, k }, dt::bf16, tag::ab);
    const dnnl::memory::desc weights({ k, n }, dt::bf16, tag::ba);
    const dnnl::memory::desc target({ m, n }, dt::f32, tag::ab);
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(source, weights, target), c.engine);
}

} // namespace

bool bf16Available()
{
    static const bool available = [] {
        try {
            const std::string implementation = describe(context(), 64, 64, 64).impl_info_str();
            return implementation.find("amx") != std::string::npos || implementation.find("bf16") != std::string::npos;
        } catch (const dnnl::error&) {
            return false;
        }
    }();
    return available;
}

void matmulBf16(const uint16_t* x, int64_t m, int64_t k, const uint16_t* w, int64_t n, float* y, int threads)
{
    Context& c = context();
    std::lock_guard lock(c.mutex);
    try {
        auto found = c.primitives.find({ m, k, n });
        if (found == c.primitives.end())
            found = c.primitives.emplace(std::make_tuple(m, k, n), dnnl::matmul(describe(c, m, k, n))).first;
        const dnnl::memory::desc source({ m, k }, dt::bf16, tag::ab);
        const dnnl::memory::desc weights({ k, n }, dt::bf16, tag::ba);
        const dnnl::memory::desc target({ m, n }, dt::f32, tag::ab);
        dnnl::memory sourceMemory(source, c.engine, const_cast<uint16_t*>(x));
        dnnl::memory weightsMemory(weights, c.engine, const_cast<uint16_t*>(w));
        dnnl::memory targetMemory(target, c.engine, y);
        // oneDNN runs on OpenMP threads of the calling thread; BLAS calls on it keep one.
        const int previous = omp_get_max_threads();
        omp_set_num_threads(threads);
        found->second.execute(c.stream,
            { { DNNL_ARG_SRC, sourceMemory }, { DNNL_ARG_WEIGHTS, weightsMemory }, { DNNL_ARG_DST, targetMemory } });
        c.stream.wait();
        omp_set_num_threads(previous);
    } catch (const dnnl::error& error) {
        throw Error(std::string("oneDNN matmul failed: ") + error.what());
    }
}

} // namespace glintra::runtime::onednn
