/*
 * Multiplies matrices on the CPU through oneDNN. A Product (shapes, strides, operand types,
 * optional bias, GELU and sum) becomes memory descriptions and a matmul primitive description.
 * `run` builds each distinct primitive once per thread, caches it, and executes it on that
 * thread's stream over the caller's buffers. The product path (bfloat16, int8 or float32) is
 * settled once by asking oneDNN which implementation it would pick for a 64×64 probe, and an
 * atomic can override it. Each new primitive records its implementation name, and the one dense
 * operands would get, in process-wide tables under one mutex; the reporting functions read those
 * tables.
 */
#include "runtime/OneDnn.h"

#include "runtime/Error.h"
#include "runtime/Kernels.h"

#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace glintra::runtime::onednn {

namespace {

using dt = dnnl::memory::data_type;
using dims = dnnl::memory::dims;

// Prompt lengths vary from image to image: each thread's cache is cleared when it grows past this.
constexpr size_t kMaximumPrimitives = 1024;

// A single CPU engine, made on first use (static local initialisation is thread-safe), is shared
// by every description, memory and stream in this file.
const dnnl::engine& engine()
{
    static const dnnl::engine instance { dnnl::engine::kind::cpu, 0 };
    return instance;
}

// The trailing return only covers values outside the enum; every declared Type has its case.
dt dataType(Type type)
{
    switch (type) {
    case Type::f32:
        return dt::f32;
    case Type::bf16:
        return dt::bf16;
    case Type::u8:
        return dt::u8;
    case Type::s8:
        return dt::s8;
    case Type::s32:
        return dt::s32;
    }
    return dt::f32;
}

// Indexed by the enum's ordinal, so the array must keep Type's declared order: f32, bf16, u8, s8,
// s32.
const char* typeName(Type type)
{
    constexpr std::array names { "f32", "bf16", "u8", "s8", "s32" };
    return names[static_cast<size_t>(type)];
}

struct Descriptions {
    dnnl::memory::desc x, w, y, bias;
};

// Strides carry all the layout. x rows are xStride apart, w element (i, j) lies at i·wk + j·wn,
// and y rows are yStride apart. The bias is one row of n float32 values. For example, byRows with
// k = 768 gives w strides {1, 768}, which reads a row-major [n, k] matrix as its transpose.
Descriptions describe(const Product& p)
{
    return { dnnl::memory::desc({ p.m, p.k }, dataType(p.x), dims { p.xStride, 1 }),
        dnnl::memory::desc({ p.k, p.n }, dataType(p.w), dims { p.wk, p.wn }),
        dnnl::memory::desc({ p.m, p.n }, dataType(p.y), dims { p.yStride, 1 }),
        dnnl::memory::desc({ 1, p.n }, dt::f32, dims { p.n, 1 }) };
}

dnnl::matmul::primitive_desc primitiveDescription(const Product& p)
{
    const Descriptions d = describe(p);
    // Post-ops run in the order they are appended. With both set, GELU is applied first and the
    // values already in y are added afterwards.
    dnnl::post_ops operations;
    if (p.gelu) operations.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_tanh, 0.0f, 0.0f);
    if (p.accumulate) operations.append_sum(1.0f);
    dnnl::primitive_attr attributes;
    attributes.set_post_ops(operations);
    const dnnl::matmul::desc description
        = p.bias ? dnnl::matmul::desc(d.x, d.w, d.bias, d.y) : dnnl::matmul::desc(d.x, d.w, d.y);
    return { description, attributes, engine() };
}

std::mutex& usedMutex()
{
    static std::mutex instance;
    return instance;
}

// Implementation names by operand types, and by shape.
std::set<std::string>& used()
{
    static std::set<std::string> instance;
    return instance;
}
// Per shape: the implementation that ran, and the one the same product with dense operands gets.
struct Choice {
    std::string implementation, dense;
};
std::map<std::string, Choice>& usedByShape()
{
    static std::map<std::string, Choice> instance;
    return instance;
}

std::string typesOf(const Product& p)
{
    return std::string(typeName(p.x)) + " × " + typeName(p.w) + " → " + typeName(p.y);
}

std::string shapeOf(const Product& p)
{
    std::string shape
        = std::to_string(p.m) + "×" + std::to_string(p.k) + " · " + std::to_string(p.k) + "×" + std::to_string(p.n);
    if (p.yStride != p.n) shape += " into rows of " + std::to_string(p.yStride);
    if (p.bias) shape += " +bias";
    if (p.gelu) shape += " +gelu";
    if (p.accumulate) shape += " +sum";
    return shape;
}

// The dense twin takes strides k and n. When the strides are already dense, the implementation
// that ran is reused without building a second description. Only the first record for a shape key
// is kept, because emplace leaves an existing entry in place.
void recordUse(const Product& p, const std::string& implementation)
{
    Product dense = p;
    dense.xStride = p.k;
    dense.yStride = p.n;
    const std::string best = dense.xStride == p.xStride && dense.yStride == p.yStride
        ? implementation
        : std::string(primitiveDescription(dense).impl_info_str());
    // `run` calls this from many threads at once, so both tables are written only under the lock.
    const std::lock_guard lock(usedMutex());
    used().insert(implementation + " (" + typeName(p.x) + " × " + typeName(p.w) + ")");
    usedByShape().emplace(typesOf(p) + " " + shapeOf(p), Choice { implementation, best });
}

// The implementation oneDNN picks for a small product of these types, or "" when it has none.
std::string implementationFor(Type x, Type w)
{
    // The probe uses the byRows layout (wk 1, wn 64). u8 inputs need s32 output and every other
    // type gets f32. A dnnl::error while building the description means oneDNN has no
    // implementation, which is reported as an empty string.
    Product probe;
    probe.m = probe.k = probe.n = probe.xStride = probe.yStride = 64;
    probe.x = x;
    probe.w = w;
    probe.y = x == Type::u8 ? Type::s32 : Type::f32;
    probe.wk = 1;
    probe.wn = 64;
    try {
        return primitiveDescription(probe).impl_info_str();
    } catch (const dnnl::error&) {
        return {};
    }
}

} // namespace

bool bf16Available()
{
    // Evaluated once per process. bfloat16 counts as available only when the picked
    // implementation's name mentions amx or bf16.
    static const bool available = [] {
        const std::string implementation = implementationFor(Type::bf16, Type::bf16);
        return implementation.find("amx") != std::string::npos || implementation.find("bf16") != std::string::npos;
    }();
    return available;
}

bool int8Available()
{
    static const bool available = [] {
        // This check makes bfloat16 and int8 exclusive: int8 is never reported where bfloat16 is.
        if (bf16Available()) return false;
        // gemm:jit names no instruction set; the effective one tells whether it has dot products.
        const dnnl::cpu_isa isa = dnnl::get_effective_cpu_isa();
        const bool dotProducts = isa == dnnl::cpu_isa::avx2_vnni || isa == dnnl::cpu_isa::avx512_core_vnni
            || isa == dnnl::cpu_isa::avx512_core_bf16 || isa == dnnl::cpu_isa::avx512_core_amx;
        return dotProducts && !implementationFor(Type::u8, Type::s8).empty();
    }();
    return available;
}

namespace {
// Holds -1 for no override, or otherwise the ProductPath ordinal. Only this single value is
// exchanged, so relaxed ordering is enough.
std::atomic<int> overridden { -1 };
} // namespace

ProductPath productPath()
{
    const int path = overridden.load(std::memory_order_relaxed);
    if (path >= 0) return static_cast<ProductPath>(path);
    // Without an override, the choice falls through bfloat16, then int8, then float32.
    return bf16Available() ? ProductPath::bfloat16 : int8Available() ? ProductPath::int8 : ProductPath::float32;
}

void overrideProductPath(std::optional<ProductPath> path)
{
    overridden.store(path ? static_cast<int>(*path) : -1, std::memory_order_relaxed);
}

// `none` returns true without touching oneDNN. A refusal, whether returned as a status or thrown,
// becomes false.
bool limitIsa(IsaLimit limit)
{
    dnnl::cpu_isa isa = dnnl::cpu_isa::all;
    switch (limit) {
    case IsaLimit::none:
        return true;
    case IsaLimit::avx512Vnni:
        isa = dnnl::cpu_isa::avx512_core_vnni;
        break;
    case IsaLimit::avx2Vnni:
        isa = dnnl::cpu_isa::avx2_vnni;
        break;
    case IsaLimit::avx2:
        isa = dnnl::cpu_isa::avx2;
        break;
    }
    try {
        return dnnl::set_max_cpu_isa(isa) == dnnl::status::success;
    } catch (const dnnl::error&) {
        return false;
    }
}

void run(const Product& p, const void* x, const void* w, void* y)
{
    using Key = std::array<int64_t, 13>;
    struct Local {
        dnnl::stream stream { engine() };
        std::map<Key, dnnl::matmul> primitives;
    };
    try {
        thread_local Local local;
        // The key holds every field that changes the primitive. The bias pointer enters only as
        // present or absent, because the bias data itself is bound at execution.
        const Key key { p.m, p.k, p.n, p.xStride, p.wk, p.wn, p.yStride, static_cast<int64_t>(p.x),
            static_cast<int64_t>(p.w), static_cast<int64_t>(p.y), p.bias != nullptr, p.gelu, p.accumulate };
        auto found = local.primitives.find(key);
        if (found == local.primitives.end()) {
            // Once 1024 keys are held, the whole map is dropped before the new primitive is added;
            // shapes seen again later are rebuilt on demand.
            if (local.primitives.size() >= kMaximumPrimitives) local.primitives.clear();
            const dnnl::matmul::primitive_desc description = primitiveDescription(p);
            // Recorded only when a thread builds a primitive, not on every run.
            recordUse(p, description.impl_info_str());
            found = local.primitives.emplace(key, dnnl::matmul(description)).first;
        }
        // oneDNN runs on OpenMP threads of the calling thread: one here, the pool does the splitting.
        if (omp_get_max_threads() != 1) omp_set_num_threads(1);
        const Descriptions d = describe(p);
        // Each dnnl::memory wraps the caller's buffer as a user handle. The const_casts only
        // satisfy the constructor; source, weights and bias are only read.
        std::unordered_map<int, dnnl::memory> arguments {
            { DNNL_ARG_SRC, dnnl::memory(d.x, engine(), const_cast<void*>(x)) },
            { DNNL_ARG_WEIGHTS, dnnl::memory(d.w, engine(), const_cast<void*>(w)) },
            { DNNL_ARG_DST, dnnl::memory(d.y, engine(), y) },
        };
        if (p.bias) arguments.emplace(DNNL_ARG_BIAS, dnnl::memory(d.bias, engine(), const_cast<float*>(p.bias)));
        found->second.execute(local.stream, arguments);
        // Waiting makes the result complete in y before `run` returns.
        local.stream.wait();
    } catch (const dnnl::error& error) {
        // Any oneDNN failure, whether in building or executing, surfaces as Error carrying
        // oneDNN's message.
        throw Error(std::string("oneDNN matmul failed: ") + error.what());
    }
}

// With wk = 1 and wn = k, w element (i, j) sits at i + j·k, which is row j, column i of a stored
// [n, k] matrix. For example, with k = 3, element (2, 1) is at 5.
Product Product::byRows(int64_t m, int64_t k, int64_t n, Type x, Type w, Type y)
{
    Product product;
    product.m = m;
    product.k = k;
    product.n = n;
    product.x = x;
    product.w = w;
    product.y = y;
    product.xStride = k;
    product.wk = 1;
    product.wn = k;
    product.yStride = n;
    return product;
}

// With wk = n and wn = 1, element (i, j) is at i·n + j, the plain row-major [k, n] layout.
Product Product::byColumns(int64_t m, int64_t k, int64_t n, Type x, Type w, Type y)
{
    Product product = byRows(m, k, n, x, w, y);
    product.wk = n;
    product.wn = 1;
    return product;
}

size_t denseBytes(const Product& p)
{
    constexpr std::array sizes { sizeof(float), sizeof(uint16_t), sizeof(uint8_t), sizeof(int8_t), sizeof(int32_t) };
    // m·n elements times the size of y's type, indexed in Type's order. For example, a 256×256 f32
    // block takes 262144 bytes.
    return static_cast<size_t>(p.m * p.n) * sizes[static_cast<size_t>(p.y)];
}

void runBlock(Product product, const void* x, const void* w, void* y, int64_t yStride)
{
    // runDense clears accumulate so the sum post-op never reads the scratch block; the sum is done
    // here instead, as float32, so y must be float32 when accumulating.
    const bool accumulate = product.accumulate;
    runDense(product, x, w, [&](const void* dense) {
        // rowBytes / n is the size of one element, which scales yStride from elements to bytes.
        // For example, an f32 block with n = 256 has rowBytes = 1024.
        const size_t rowBytes = denseBytes(product) / static_cast<size_t>(product.m);
        for (int64_t i = 0; i < product.m; ++i) {
            const auto* source = static_cast<const std::byte*>(dense) + static_cast<size_t>(i) * rowBytes;
            auto* target = static_cast<std::byte*>(y) + static_cast<size_t>(i * yStride) * (rowBytes / product.n);
            if (accumulate) {
                auto* sum = reinterpret_cast<float*>(target);
                kernels::add(sum, reinterpret_cast<const float*>(source), product.n, sum);
            } else {
                std::memcpy(target, source, rowBytes);
            }
        }
    });
}

std::string implementationsUsed()
{
    const std::lock_guard lock(usedMutex());
    std::string text;
    // The names come out sorted, joined by ", ", or as "none" when no primitive has been made.
    for (const std::string& name : used())
        text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

std::string implementationsByShape()
{
    const std::lock_guard lock(usedMutex());
    std::string text;
    // One line per shape in key order. The dense choice is appended only when it differs from the
    // one that ran.
    for (const auto& [shape, choice] : usedByShape())
        text += "  " + shape + ": " + choice.implementation
            + (choice.implementation == choice.dense ? "" : " (dense operands get " + choice.dense + ")") + "\n";
    return text;
}

std::vector<std::string> shapesBesideTheBestKernel()
{
    const std::lock_guard lock(usedMutex());
    std::vector<std::string> shapes;
    for (const auto& [shape, choice] : usedByShape())
        if (choice.implementation != choice.dense) shapes.push_back(shape + ": " + choice.implementation);
    return shapes;
}

} // namespace glintra::runtime::onednn
