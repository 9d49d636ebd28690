/*
 * Maps names to instruction-set limits and applies them for the whole process: Highway, the int8
 * decode kernels and oneDNN are limited in place, while OpenBLAS reads its core type from the
 * environment when loaded, so the program re-executes itself with the variable set. execv replaces
 * the process image, so in-process limits set before the restart do not carry over. kernelReport
 * reads back what each library ended up using.
 */
#include "runtime/InstructionSets.h"

#include "runtime/Error.h"
#include "runtime/Int8Kernels.h"
#include "runtime/Kernels.h"
#include "runtime/OneDnn.h"

#include <hwy/targets.h>
#include <unistd.h>

#include <cstdlib>

namespace glintra::runtime {

namespace {

// A set variable also marks a process that has already restarted, which stops the restart from
// repeating.
constexpr const char* kBlasCoreVariable = "OPENBLAS_CORETYPE";

} // namespace

std::optional<InstructionSets> instructionSetsNamed(std::string_view name)
{
    if (name == "native") return InstructionSets::native;
    if (name == "avx2") return InstructionSets::avx2;
    if (name == "avx2-novnni") return InstructionSets::avx2WithoutVnni;
    return std::nullopt;
}

const char* nameOf(InstructionSets sets)
{
    switch (sets) {
    case InstructionSets::native:
        return "native";
    case InstructionSets::avx2:
        return "avx2";
    case InstructionSets::avx2WithoutVnni:
        return "avx2-novnni";
    }
    // Reached only for a value outside the three enumerators.
    return "native";
}

void limitInstructionSets(InstructionSets sets)
{
    if (sets == InstructionSets::native) return;
    // Highway's targets are bits, better ones lower: everything above AVX2 goes.
    hwy::DisableTargets(HWY_AVX2 - 1);
    // Only "avx2" keeps AVX-VNNI; "avx2-novnni" leaves no byte dot-product unit, so int8::unit()
    // reports none.
    int8::limitTo(sets == InstructionSets::avx2 ? int8::Unit::avxVnni : int8::Unit::none);
    const auto limit = sets == InstructionSets::avx2 ? onednn::IsaLimit::avx2Vnni : onednn::IsaLimit::avx2;
    if (!onednn::limitIsa(limit))
        throw Error("oneDNN's instruction sets cannot be limited any more (a primitive exists already)");
}

void restartWithBlasLimitedTo(InstructionSets sets, char** argv)
{
    // Also returns when the variable was already set, whether by an earlier restart or by the
    // user.
    if (sets == InstructionSets::native || std::getenv(kBlasCoreVariable) != nullptr) return;
    ::setenv(kBlasCoreVariable, "Haswell", 1);
    ::execv("/proc/self/exe", argv);
    throw Error("could not restart the program with OpenBLAS limited to AVX2");
}

std::string kernelReport()
{
    const onednn::ProductPath path = onednn::productPath();
    const char* products = path == onednn::ProductPath::bfloat16 ? "bfloat16"
        : path == onednn::ProductPath::int8                      ? "int8"
                                                                 : "float32";
    const char* blas = std::getenv(kBlasCoreVariable);
    // "auto" when the variable is unset, leaving OpenBLAS to detect the core itself.
    return std::string("Highway ") + kernels::targetName() + "; decode products on " + int8::nameOf(int8::unit())
        + "; large products in " + products + "; oneDNN: " + onednn::implementationsUsed() + "; OpenBLAS core "
        + (blas ? blas : "auto");
}

} // namespace glintra::runtime
