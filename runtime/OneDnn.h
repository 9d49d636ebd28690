#pragma once

#include "runtime/Scratch.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace glintra::runtime::onednn {

// Whether oneDNN multiplies bfloat16 on this machine's own units (AMX or AVX-512 BF16); without
// them its bfloat16 products are slower than float32 BLAS and are not used.
bool bf16Available();
// Whether the machine has int8 dot products (AVX-512 VNNI or AVX-VNNI) but no bfloat16 units:
// there the large products run as unsigned × signed bytes.
bool int8Available();

// The way the large products (prompt pass, vision tower) run: bfloat16 where the machine has
// units for it, else int8 where it has int8 dot products, else float32.
enum class ProductPath { bfloat16, int8, float32 };
ProductPath productPath();
// For tests and benchmarks: another path than the machine's own (int8 runs wherever oneDNN has
// int8 products, bfloat16 only with its units); std::nullopt goes back.
void overrideProductPath(std::optional<ProductPath> path);

// The highest instruction set oneDNN may generate code for, for measuring what other CPUs get.
enum class IsaLimit { none, avx512Vnni, avx2Vnni, avx2 };
// Process-wide and only before the first primitive exists; returns false when it is too late or
// oneDNN refuses.
bool limitIsa(IsaLimit limit);

enum class Type { f32, bf16, u8, s8, s32 };

// One product on the calling thread alone (the pool does the splitting):
// y[m, n] (rows yStride apart) = x[m, k] (rows xStride apart) · w, with w read as [k, n] whose
// element (i, j) lies at w + i·wk + j·wn, then + bias[j] (float32), GELU-tanh and + the values
// already in y, as asked. Each thread keeps its own primitives per shape: one primitive run from
// several threads at once shares its scratchpad, which the AMX kernels do not survive.
struct Product {
    int64_t m = 0, k = 0, n = 0;
    Type x = Type::bf16, w = Type::bf16, y = Type::f32;
    int64_t xStride = 0, wk = 0, wn = 0, yStride = 0;
    const float* bias = nullptr;
    bool gelu = false;
    bool accumulate = false;

    // x [m, k] (dense rows) times Wᵀ, W [n, k] row-major as every weight matrix is stored.
    static Product byRows(int64_t m, int64_t k, int64_t n, Type x, Type w, Type y);
    // x [m, k] (dense rows) times W [k, n] row-major.
    static Product byColumns(int64_t m, int64_t k, int64_t n, Type x, Type w, Type y);
};
void run(const Product& product, const void* x, const void* w, void* y);
// Bytes of the product's output as a dense block.
size_t denseBytes(const Product& product);

// One block of a larger product on this thread, stored at y with rows `yStride` apart: oneDNN
// 2.6 takes its brgemm and AMX kernels only for a dense output, so the result goes to a dense
// block of this thread's scratch first and is then copied into place (added to what y holds when
// the product accumulates). `product.yStride` is ignored.
void runBlock(Product product, const void* x, const void* w, void* y, int64_t yStride);
// The same block into this thread's dense scratch, handed to `store` (rows product.n apart) for
// an epilogue of the caller's own, such as scaling int32 results into place.
template <typename Store> void runDense(Product product, const void* x, const void* w, Store&& store)
{
    Scratch::Lease<std::byte> dense(Scratch::productOutput, denseBytes(product));
    product.yStride = product.n;
    product.accumulate = false;
    run(product, x, w, dense.get());
    store(static_cast<const void*>(dense.get()));
}

// The implementations oneDNN picked for the primitives made so far, e.g.
// "brg:avx512_core_amx (bf16 × bf16), gemm:jit (u8 × s8)".
std::string implementationsUsed();
// The same per product shape, one line each: "bf16 × bf16 → f32 256×768·768×256 (+bias): brg:…".
std::string implementationsByShape();
// The shapes whose implementation differs from the one the same product with dense operands and
// output gets (the brgemm and AMX kernels want those): empty when every product reached the best.
std::vector<std::string> shapesBesideTheBestKernel();

} // namespace glintra::runtime::onednn
