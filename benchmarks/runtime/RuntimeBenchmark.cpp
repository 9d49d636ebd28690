// runtime-benchmark: load time, prompt and decode throughput and peak memory of a model folder,
// beside this machine's memory read bandwidth and float GEMM rate measured in the same run.
//
//   runtime-benchmark [--threads N] [--decode-only] [--isa I] FOLDER              an existing model folder
//   runtime-benchmark [--threads N] [--decode-only] [--isa I] --write lite|power  writes a full-size random folder
//   first
//
// Without --threads it uses the CPUs the affinity mask allows (taskset -c 0,1 for two threads).
// --isa native|avx2|avx2-novnni limits the kernels to what a laptop has (AVX2 with or without its
// int8 dot products); the last line names the kernels that ran.
// Decode runs after a short prompt and after an image-sized one, best of a few passes each.
#include "benchmarks/PeakMemory.h"
#include "runtime/InstructionSets.h"
#include "runtime/Kernels.h"
#include "runtime/Model.h"
#include "runtime/ModelContainer.h"
#include "runtime/OneDnn.h"
#include "runtime/ThreadPool.h"
#include "runtime/VisionKernels.h"
#include "runtime/Weights.h"
#include "tools/CommandLine.h"
#include "tools/make-model-folder/ModelFolderWriter.h"

#include <cblas.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

using namespace glintra::runtime;
using glintra::benchmarks::peakResidentMB;
using glintra::benchmarks::resetPeak;
namespace fs = std::filesystem;

namespace {

double secondsOf(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// All cores reading a buffer much larger than the caches, vectorised; best of several passes.
double memoryBandwidthGBs(ThreadPool& pool)
{
    const size_t count = size_t { 1 } << 28; // 1 GiB of floats
    std::vector<float> buffer(count, 1.0f);
    double best = 0;
    for (int pass = 0; pass < 5; ++pass) {
        std::vector<float> sums(static_cast<size_t>(pool.size() * 8), 0.0f);
        const double seconds = secondsOf([&] {
            pool.parallelFor(
                static_cast<int64_t>(count),
                [&](int64_t begin, int64_t end) {
                    const float* p = buffer.data() + begin;
                    sums[static_cast<size_t>(begin * static_cast<int64_t>(sums.size()) / static_cast<int64_t>(count))]
                        += kernels::dot(p, p, end - begin);
                },
                1 << 16);
        });
        best = std::max(best, static_cast<double>(count * sizeof(float)) / seconds / 1e9);
    }
    return best;
}

// OpenBLAS sgemm with all its threads, at a square size and at a prompt-like shape.
double blasGemmGflops(int threads)
{
    openblas_set_num_threads(threads);
    double best = 0;
    for (int size : { 2048, 1024 }) {
        std::vector<float> a(static_cast<size_t>(size) * size, 0.5f), b(a), c(a.size());
        for (int pass = 0; pass < 3; ++pass) {
            const double seconds = secondsOf([&] {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, size, size, size, 1.0f, a.data(), size, b.data(),
                    size, 0.0f, c.data(), size);
            });
            best = std::max(best, 2.0 * size * size * static_cast<double>(size) / seconds / 1e9);
        }
    }
    openblas_set_num_threads(1); // back to one thread per caller, as the runtime uses it
    return best;
}

// oneDNN bfloat16 products as the runtime runs them (blocks of the output over the pool, each
// one oneDNN call into a dense block, so on the same kernel), at a prompt-like shape; 0 where the
// machine has no bfloat16 units.
double onednnGemmGflops(ThreadPool& pool)
{
    if (!onednn::bf16Available()) return 0;
    const int64_t m = 1024, k = 2048, n = 8192;
    std::vector<uint16_t> a(static_cast<size_t>(m * k), 0x3f80), b(static_cast<size_t>(k * n), 0x3c00);
    std::vector<float> c(static_cast<size_t>(m * n));
    double best = 0;
    for (int pass = 0; pass < 3; ++pass) {
        const double seconds = secondsOf([&] { kernels::matmulBf16(a.data(), m, k, b.data(), n, c.data(), {}, pool); });
        best = std::max(best, 2.0 * m * k * static_cast<double>(n) / seconds / 1e9);
    }
    return best;
}

struct TextCost {
    double bytesPerToken = 0; // weights read for one decoded token
    double flopsPerToken = 0; // multiply-adds ×2 of the projections for one prompt token
};

TextCost textCost(const Weights& weights, const TextConfig& config)
{
    TextCost cost;
    for (const auto& name : weights.names()) {
        if (name.rfind("language_model.", 0) != 0 || name.find("embed_tokens") != std::string::npos) continue;
        cost.bytesPerToken += static_cast<double>(weights.get(name).bytes);
    }
    // Per layer: q, k, v, o, gate, up, down. The output head runs once per prompt, not per token.
    const double d = static_cast<double>(config.hidden), f = static_cast<double>(config.intermediate);
    const double attention = static_cast<double>(config.heads * config.headDim);
    const double kv = static_cast<double>(config.kvHeads * config.headDim);
    cost.flopsPerToken = 2.0 * static_cast<double>(config.layers) * (2 * d * attention + 2 * d * kv + 3 * d * f);
    return cost;
}

int affinityCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Prompt lengths the decode rate is measured after: a text prompt and a one-image prompt.
constexpr int64_t shortPrompt = 128;
constexpr int64_t imagePrompt = 900;
constexpr int decodeTokens = 64;
constexpr int decodePasses = 3;

} // namespace

int main(int argc, char** argv)
{
    const glintra::tools::CommandLine line(argc, argv,
        "usage: runtime-benchmark [--threads N] [--decode-only] [--isa native|avx2|avx2-novnni] FOLDER\n"
        "       runtime-benchmark [--threads N] [--decode-only] [--isa native|avx2|avx2-novnni] --write lite|power\n"
        "Times loading, prompt passes and decoding of a model folder (--write: a full-size random one,\n"
        "written to the temporary directory first and removed after).\n",
        { { "--threads", true }, { "--decode-only" }, { "--isa", true }, { "--write", true } }, 1);
    const auto writeSize = line.value("--write");
    if (writeSize.has_value() == (line.operands().size() == 1)) line.fail("give either a FOLDER or --write lite|power");
    if (writeSize && !glintra::tools::modelSizeFromName(*writeSize)) line.fail("--write takes lite or power");
    // The instruction sets are limited before any kernel runs (OpenBLAS by a restart).
    auto sets = InstructionSets::native;
    if (const auto isa = line.value("--isa")) {
        const auto named = instructionSetsNamed(*isa);
        if (!named) line.fail("--isa takes native, avx2 or avx2-novnni");
        sets = *named;
    }
    try {
        restartWithBlasLimitedTo(sets, argv);
        limitInstructionSets(sets);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "runtime-benchmark: %s\n", error.what());
        return 1;
    }
    const int threads = static_cast<int>(line.number("--threads", affinityCpus(), 1, 1024));
    const bool decodeOnly = line.has("--decode-only");
    fs::path folder;
    bool temporary = false;
    if (writeSize) {
        folder = fs::temp_directory_path() / ("glintra-benchmark-" + *writeSize + "-" + std::to_string(::getpid()));
        glintra::tools::ModelFolderOptions options;
        options.size = *glintra::tools::modelSizeFromName(*writeSize);
        const double seconds = secondsOf([&] { glintra::tools::writeModelFolder(folder, options); });
        std::printf("wrote %s in %.1f s\n", folder.c_str(), seconds);
        temporary = true;
    } else {
        folder = line.operands()[0];
    }

    ThreadPool pool(threads);
    std::printf("threads %d, instruction sets %s, kernels %s\n", pool.size(), nameOf(sets), kernels::targetName());
    const double bandwidth = memoryBandwidthGBs(pool);
    const double sgemm = blasGemmGflops(pool.size());
    const double bf16 = onednnGemmGflops(pool);
    const double blas = std::max(sgemm, bf16); // the fastest product this machine offers
    std::printf("machine: memory read %.1f GB/s, OpenBLAS sgemm %.0f GFLOP/s, oneDNN bf16 %.0f GFLOP/s\n", bandwidth,
        sgemm, bf16);

    resetPeak(); // the measurements above do not count
    std::shared_ptr<ModelContainer> container;
    const double coldLoad = secondsOf([&] { container = ModelContainer::load({ folder }); });
    container.reset();
    const double warmLoad = secondsOf([&] { container = ModelContainer::load({ folder }); });
    const double afterLoad = peakResidentMB();

    container->perform([&](ModelContext& context) {
        const Model& model = *context.model;
        const LanguageModel& language = model.language();
        const TextConfig& config = language.config();
        auto weights = Weights::load(folder);
        const TextCost cost = textCost(*weights, config);
        const double checkpointMB = static_cast<double>(weights->storedBytes()) / 1e6;
        std::printf("model: %lld layers, hidden %lld, %lld parameters (stored elements), checkpoint %.0f MB\n",
            static_cast<long long>(config.layers), static_cast<long long>(config.hidden),
            static_cast<long long>(context.parameterCount()), checkpointMB);
        std::printf("load: %.3f s (first), %.3f s (warm file cache)\n", coldLoad, warmLoad);

        std::mt19937 random(7);
        std::uniform_int_distribution<int32_t> ids(20, 40000 % static_cast<int32_t>(config.vocabulary));
        std::vector<float> logits(static_cast<size_t>(config.vocabulary));
        for (int64_t promptLength : { 128, 1024 }) {
            if (decodeOnly) break;
            std::vector<int32_t> prompt(static_cast<size_t>(promptLength));
            for (auto& id : prompt)
                id = ids(random);
            std::vector<float> embedded(prompt.size() * static_cast<size_t>(config.hidden));
            language.embed(prompt, embedded.data());
            double best = 1e9;
            for (int pass = 0; pass < 2; ++pass) {
                KVCache cache(config);
                best = std::min(best,
                    secondsOf([&] { language.forward(embedded.data(), promptLength, cache, logits.data(), pool); }));
            }
            const double rate = static_cast<double>(promptLength) / best;
            const double gflops = rate * cost.flopsPerToken / 1e9;
            std::printf("prompt %4lld tokens: %.3f s, %.1f tokens/s, %.0f GFLOP/s = %.0f%% of the fastest GEMM rate\n",
                static_cast<long long>(promptLength), best, rate, gflops, 100.0 * gflops / blas);
        }

        // Greedy decode after a prompt of `promptLength` random tokens; the best of a few passes.
        const auto decodeRate = [&](int64_t promptLength) {
            std::vector<int32_t> prompt(static_cast<size_t>(promptLength));
            for (auto& id : prompt)
                id = ids(random);
            std::vector<float> embedded(prompt.size() * static_cast<size_t>(config.hidden));
            language.embed(prompt, embedded.data());
            double best = 0;
            for (int pass = 0; pass < decodePasses; ++pass) {
                KVCache cache(config);
                cache.reserve(promptLength + decodeTokens);
                language.forward(embedded.data(), promptLength, cache, logits.data(), pool);
                const double seconds = secondsOf([&] {
                    for (int i = 0; i < decodeTokens; ++i) {
                        const auto token
                            = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
                        language.embed(std::span<const int32_t>(&token, 1), embedded.data());
                        language.forward(embedded.data(), 1, cache, logits.data(), pool);
                    }
                });
                best = std::max(best, decodeTokens / seconds);
            }
            return best;
        };
        const double bound = bandwidth * 1e9 / cost.bytesPerToken;
        const double rate = decodeRate(shortPrompt);
        std::printf(
            "decode %d tokens: %.1f tokens/s; bandwidth bound %.1f tokens/s (%.0f MB per token) -> %.0f%% of bound\n",
            decodeTokens, rate, bound, cost.bytesPerToken / 1e6, 100.0 * rate / bound);
        // The cache of an image prompt adds to what each step reads: keys and values of every layer.
        const double cacheMB = static_cast<double>(config.layers * imagePrompt * config.kvHeads * config.headDim * 2
                                   * static_cast<int64_t>(sizeof(uint16_t)))
            / 1e6;
        const double longRate = decodeRate(imagePrompt);
        std::printf("decode %d tokens after %lld prompt positions: %.1f tokens/s = %.0f%% of the %lld-position rate, "
                    "%.0f%% of bound (+%.0f MB of cache per token)\n",
            decodeTokens, static_cast<long long>(imagePrompt), longRate, 100.0 * longRate / rate,
            static_cast<long long>(shortPrompt), 100.0 * longRate / bound, cacheMB);
        const double peak = peakResidentMB();
        std::printf("peak resident memory: %.0f MB after load, %.0f MB after generation (checkpoint + %.0f MB)\n",
            afterLoad, peak, peak - checkpointMB);
    });
    container.reset();
    if (temporary) fs::remove_all(folder);
    std::printf("kernels that ran: %s\noneDNN products by shape:\n%s", kernelReport().c_str(),
        onednn::implementationsByShape().c_str());
    return 0;
}
