#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace glintra::runtime {

// The instruction sets the kernels may use, to measure here what other CPUs get: all this
// machine has, AVX2 with its int8 dot products (AVX-VNNI, as on most recent laptops), or plain
// AVX2 with FMA.
enum class InstructionSets { native, avx2, avx2WithoutVnni };

// "native", "avx2", "avx2-novnni".
std::optional<InstructionSets> instructionSetsNamed(std::string_view name);
const char* nameOf(InstructionSets sets);

// Limits Highway's dispatch, the decode products' dot-product unit and oneDNN's generated code
// for the whole process. Call it before
// any kernel runs (oneDNN takes the limit only before its first primitive); throws Error when
// it is too late.
void limitInstructionSets(InstructionSets sets);

// OpenBLAS picks its kernels when it is loaded, from OPENBLAS_CORETYPE: for a limited run the
// program restarts itself once with the variable set (argv as main got it). Returns only when no
// restart was needed.
void restartWithBlasLimitedTo(InstructionSets sets, char** argv);

// Which kernels ran: Highway's target, the decode products' dot-product unit, the large
// products' path and oneDNN's implementations.
std::string kernelReport();

} // namespace glintra::runtime
