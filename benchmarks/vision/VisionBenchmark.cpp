// vision-benchmark: encode time of full-size random tiles for both checkpoint layouts, at all
// cores and at 2 threads, beside the float and quantized GEMM rates at the tower's own shapes,
// and the peak memory of a whole description beside the checkpoint's size.
//
//   vision-benchmark [FOLDERS] [lite|power] [--isa native|avx2|avx2-novnni] [--check]
//                    [--threads N] [--runs N] [--encode-only | --attention-only]
// --isa limits the kernels to what a laptop has (AVX2 with or without its int8 dot products);
// --check compares the encode of each path with the float32 one (relative error per row).
// --threads runs only that many threads (default: all cores, then 2), --runs times each encode
// that many times and prints the best (a shared machine), --encode-only skips the descriptions,
// --attention-only times only one layer's attention.
#include "benchmarks/PeakMemory.h"
#include "runtime/Generate.h"
#include "runtime/InstructionSets.h"
#include "runtime/Kernels.h"
#include "runtime/ModelContainer.h"
#include "runtime/OneDnn.h"
#include "runtime/ThreadPool.h"
#include "runtime/Tokenizer.h"
#include "runtime/UserInput.h"
#include "runtime/VisionKernels.h"
#include "runtime/VisionModel.h"
#include "runtime/Weights.h"
#include "tools/CommandLine.h"
#include "tools/make-model-folder/ModelFolderWriter.h"
#include "tools/make-model-folder/SafeTensorsWriter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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

// Floating-point operations of one tile through the tower and the connector.
double tileFlops(const VisionModel& model)
{
    const double d = static_cast<double>(model.hiddenSize()), f = static_cast<double>(model.mlpSize());
    const double t = static_cast<double>(model.patchesPerTile()), p = static_cast<double>(model.patchSize());
    const double s = static_cast<double>(model.scaleFactor());
    // Two flops per multiply-add. Per token, 4·d·d covers the four d×d attention projections and
    // 2·d·f the two MLP products. The attention itself adds t·t·d for the scores and t·t·d for the
    // weighted values. For example, t = 1024, d = 768 and f = 3072 give 2·1024·7,077,888 ≈ 14.5
    // GFLOP of projections plus 4·1024²·768 ≈ 3.2 GFLOP of attention, about 17.7 GFLOP per layer.
    const double perLayer = 2 * t * (4 * d * d + 2 * d * f) + 2 * 2 * t * t * d;
    // After the layers come the patch embedding, with p·p·3 inputs per patch, and the connector,
    // whose tokens each take d·s·s inputs to outputSize outputs.
    return static_cast<double>(model.layerCount()) * perLayer + 2 * t * d * p * p * 3
        + 2 * static_cast<double>(model.tokensPerTile()) * d * s * s * static_cast<double>(model.outputSize());
}

// Name of a product path as printed in the check and rate lines.
const char* pathName(onednn::ProductPath path)
{
    switch (path) {
    case onednn::ProductPath::bfloat16:
        return "bfloat16";
    case onednn::ProductPath::int8:
        return "int8";
    case onednn::ProductPath::float32:
        return "float32";
    }
    return "";
}

// The largest relative error (L2 over a row) of the features of every product path this
// machine can run against the float32 path, and its mean over the rows.
void checkAccuracy(const VisionModel& model, const Array& pixels, ThreadPool& pool)
{
    // The override must be set before encode, which reads the product path as it runs. Float32
    // gives the reference that every other path is measured against.
    onednn::overrideProductPath(onednn::ProductPath::float32);
    const std::vector<float> reference = model.encode(pixels, pool);
    const int64_t width = model.outputSize();
    // int8 is always tried; bfloat16 is put first, and only when the machine has bfloat16 units.
    std::vector<onednn::ProductPath> paths { onednn::ProductPath::int8 };
    if (onednn::bf16Available()) paths.insert(paths.begin(), onednn::ProductPath::bfloat16);
    for (const onednn::ProductPath path : paths) {
        onednn::overrideProductPath(path);
        const std::vector<float> features = model.encode(pixels, pool);
        double worst = 0, sum = 0;
        // Features are rows of outputSize values, so rows counts the output tokens of all tiles
        // together.
        const auto rows = static_cast<int64_t>(features.size()) / width;
        for (int64_t row = 0; row < rows; ++row) {
            double error = 0, size = 0;
            for (int64_t i = row * width; i < (row + 1) * width; ++i) {
                const double difference = features[static_cast<size_t>(i)] - reference[static_cast<size_t>(i)];
                error += difference * difference;
                size += static_cast<double>(reference[static_cast<size_t>(i)]) * reference[static_cast<size_t>(i)];
            }
            // Relative error of one row is the L2 norm of the difference over the L2 norm of the
            // reference row, so 0.01 is printed as 1.00%.
            const double relative = std::sqrt(error / size);
            worst = std::max(worst, relative);
            sum += relative;
        }
        std::printf("  check: %s features against float32, relative L2 error per row: mean %.2f%%, worst %.2f%% "
                    "(%lld rows)\n",
            pathName(path), 100.0 * sum / static_cast<double>(rows), 100.0 * worst, static_cast<long long>(rows));
    }
    // Clearing the override hands the path choice back to the runtime, so later encodes run on the
    // path it picks itself.
    onednn::overrideProductPath(std::nullopt);
    // Flushed so the check lines appear before the slower timings that follow.
    std::fflush(stdout);
}

using Product = void (*)(const MatrixView&, const float*, int64_t, float*, ThreadPool&);

// Rate of one product of m input rows against w, whose rows are the outputs and whose cols the
// inputs; hence x is m×cols and y is m×rows.
double gemmRate(Product product, const MatrixView& w, int64_t m, ThreadPool& pool)
{
    std::vector<float> x(static_cast<size_t>(m * w.cols), 0.01f), y(static_cast<size_t>(m * w.rows));
    // The untimed first call keeps the one-off costs of a first product out of the rate.
    product(w, x.data(), m, y.data(), pool); // warm up
    int runs = 0;
    const double seconds = secondsOf([&] {
        // runs is counted inside the timed loop, so the rate divides by the passes that actually
        // ran, five here.
        for (; runs < 5; ++runs)
            product(w, x.data(), m, y.data(), pool);
    });
    // Two flops per multiply-add over m·rows·cols per pass. With m = 1024, rows = 3072, cols = 768
    // and five passes in 0.5 s, this is 24.2e9 / 0.5 ≈ 48 GFLOP/s.
    return 2.0 * static_cast<double>(m) * w.rows * w.cols * runs / seconds / 1e9;
}

// One layer's attention over a group of tiles on each path this machine can run, best of the runs.
void benchmarkAttention(const VisionModel& model, int64_t tiles, ThreadPool& pool, int runs)
{
    // Each qkv row holds one token's queries, keys and values side by side, width values each, so
    // a row is 3·width long and the heads split width evenly.
    const int64_t tokens = model.patchesPerTile(), width = model.hiddenSize();
    const int64_t heads = model.headCount(), headDim = width / heads, rows = tiles * tokens;
    // A fixed seed makes every run and every path attend over the same random inputs.
    std::mt19937 generator(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> qkv(static_cast<size_t>(rows * 3 * width)), out(static_cast<size_t>(rows * width));
    for (float& value : qkv)
        value = normal(generator);
    // One untimed call, then the best of at least three timed ones, even when runs is 1.
    const auto best = [&](const std::function<void()>& work) {
        work();
        double fastest = secondsOf(work);
        for (int run = 1; run < std::max(runs, 3); ++run)
            fastest = std::min(fastest, secondsOf(work));
        return fastest;
    };
    // The float path as machines without int8 or bfloat16 units run it.
    onednn::overrideProductPath(onednn::ProductPath::float32);
    // The float kernel takes one tile at a time. Tile t starts t·tokens rows in, and q+width and
    // q+2·width with the 3·width stride pick the keys and values out of the same rows.
    const double floatSeconds = best([&] {
        for (int64_t t = 0; t < tiles; ++t) {
            const float* q = qkv.data() + t * tokens * 3 * width;
            kernels::attention(q, q + width, q + 2 * width, tokens, heads, headDim, 3 * width,
                out.data() + t * tokens * width, width, pool);
        }
    });
    // The override is cleared before the int8 and bfloat16 kernels, which are called directly on
    // the whole group of tiles.
    onednn::overrideProductPath(std::nullopt);
    const double int8Seconds
        = best([&] { kernels::attentionInt8(qkv.data(), tiles, tokens, heads, headDim, out.data(), pool); });
    std::printf("  attention of one layer over %lld tiles: float32 %.4f s, int8 %.4f s", static_cast<long long>(tiles),
        floatSeconds, int8Seconds);
    if (onednn::bf16Available()) {
        std::vector<uint16_t> values(qkv.size()), workspace(qkv.size()), mixed(out.size());
        // The bfloat16 copy of the inputs is made once, outside the timing; workspace has the size
        // of qkv.
        kernels::toBfloat16(qkv.data(), static_cast<int64_t>(qkv.size()), values.data());
        std::printf(", bfloat16 %.4f s", best([&] {
            kernels::attentionBf16(values.data(), tiles, tokens, heads, headDim, mixed.data(), workspace.data(), pool);
        }));
    }
    std::printf("\n");
}

// Lite runs every tile of a 4:3 photo (3 × 4 and the global image); Power runs the engine's
// single-tile input.
struct Options {
    // With check set, the encode of every product path is compared with float32 once per folder,
    // at the first thread count.
    bool check = false;
    // Empty means all cores, then 2; otherwise each entry is one pool size, timed in the given
    // order.
    std::vector<int> threads;
    // Timed calls per encode, the best of which is printed; at least 1.
    int runs = 1;
    // Skips the whole descriptions; attentionOnly implies it.
    bool encodeOnly = false;
    // Times only benchmarkAttention at each thread count, skipping the product rates and encodes.
    bool attentionOnly = false;
};

void benchmarkFolder(const std::string& label, const fs::path& folder, glintra::tools::ModelSize size,
    int64_t photoTiles, const Options& options)
{
    // Only a folder without model.safetensors is written, so later runs reuse a folder. Writing at
    // full size takes long, hence the flushed line before it.
    if (!fs::exists(folder / "model.safetensors")) {
        std::printf("writing %s folder to %s ...\n", label.c_str(), folder.c_str());
        std::fflush(stdout);
        // A fresh ModelFolderOptions with only the size set, separate from the benchmark's
        // Options.
        glintra::tools::ModelFolderOptions options;
        options.size = size;
        glintra::tools::writeModelFolder(folder, options);
    }
    const auto weights = Weights::load(folder);
    const nlohmann::json config = readJsonFile(folder / "config.json");
    const VisionModel model(*weights, config);
    const int64_t side = model.imageSize();
    const double flops = tileFlops(model);

    std::mt19937 generator(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // Random pixels in [-1, 1), shaped tiles × side × side × 3. The generator is shared, so one
    // and photo hold different values, but the same values on every run of the program.
    const auto pixels = [&](int64_t tiles) {
        std::vector<float> values(static_cast<size_t>(tiles * side * side * 3));
        for (float& value : values)
            value = uniform(generator);
        return Array::fromFloats(std::move(values), { tiles, side, side, 3 });
    };
    const Array one = pixels(1), photo = pixels(photoTiles);
    // With GLX_CHECKONLY set, only the accuracy check runs, on a fixed pool of 8 threads, and no
    // timings are taken.
    if (std::getenv("GLX_CHECKONLY")) {
        ThreadPool pool(8);
        checkAccuracy(model, photoTiles > 1 ? photo : one, pool);
        return;
    }

    // hardware_concurrency counts the machine's hardware threads, not those the affinity mask
    // allows.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const std::vector<int> threadCounts = options.threads.empty() ? std::vector<int> { cores, 2 } : options.threads;
    // Unlike the helper in benchmarkAttention, this one makes exactly options.runs timed calls and
    // has no warm-up of its own.
    const auto best = [&](const std::function<void()>& work) {
        double fastest = secondsOf(work);
        for (int run = 1; run < options.runs; ++run)
            fastest = std::min(fastest, secondsOf(work));
        return fastest;
    };
    for (const int threads : threadCounts) {
        ThreadPool pool(threads);
        if (options.attentionOnly) {
            std::printf("%s, %d threads:\n", label.c_str(), threads);
            // At most four tiles: lite's 13 become 4, and power's single tile stays 1.
            benchmarkAttention(model, std::min<int64_t>(photoTiles, 4), pool, options.runs);
            continue;
        }
        // The fastest product at the tower's largest shape: fc1 of one tile, float32 and quantized.
        const QuantizationConfig quantization(config);
        const MatrixView fc1 = matrixView(*weights, "vision_model.encoder.layers.0.mlp.fc1", quantization);
        std::vector<float> dense(static_cast<size_t>(fc1.rows * fc1.cols));
        // Every row of fc1 is dequantized into dense floats. floatFc1 views them with only rows,
        // cols and data set, so kernels::matmul times the same shape on float32 weights beside the
        // stored ones.
        kernels::dequantizeRows(fc1, 0, fc1.rows, dense.data());
        MatrixView floatFc1;
        floatFc1.rows = fc1.rows;
        floatFc1.cols = fc1.cols;
        floatFc1.data = reinterpret_cast<const std::byte*>(dense.data());
        // One tile's patches are the m of both products.
        const int64_t tokens = model.patchesPerTile();
        const double floatRate = gemmRate(kernels::matmul, floatFc1, tokens, pool);
        const double quantizedRate = gemmRate(kernels::matmul, fc1, tokens, pool);
        // The tower's own bfloat16 or int8 product at the same shape, over every tile's rows at once.
        double towerRate = 0;
        // The path this machine's tower uses. On float32, towerRate stays 0 and the best rate
        // comes from the two matmul figures.
        const onednn::ProductPath path = onednn::productPath();
        if (path == onednn::ProductPath::bfloat16) {
            // The tower runs the rows of all tiles in one product, so rows = tokens · photoTiles,
            // for instance 13 tiles for the lite photo.
            const int64_t rows = tokens * photoTiles;
            std::vector<uint16_t> x(static_cast<size_t>(rows * fc1.cols)), w(static_cast<size_t>(fc1.rows * fc1.cols));
            kernels::toBfloat16(dense.data(), fc1.rows * fc1.cols, w.data());
            // The input values do not affect the timing; filling x from the first converted weight
            // just gives a valid bfloat16 number.
            std::fill(x.begin(), x.end(), w[0]);
            std::vector<float> y(static_cast<size_t>(rows * fc1.rows));
            const auto product
                = [&] { kernels::matmulBf16(x.data(), rows, fc1.cols, w.data(), fc1.rows, y.data(), {}, pool); };
            // An untimed warm-up call, then three timed calls, which is why the numerator carries
            // a factor of 3.
            product();
            towerRate = 2.0 * static_cast<double>(rows) * fc1.rows * fc1.cols * 3 / secondsOf([&] {
                for (int run = 0; run < 3; ++run)
                    product();
            }) / 1e9;
        } else if (path == onednn::ProductPath::int8) {
            const int64_t rows = tokens * photoTiles;
            // Constant activations, with every value 3, every scale 0.01 and every zero 1, which
            // is enough to run the int8 product at the tower's shape.
            Int8Rows x;
            x.resize(rows, fc1.cols);
            std::fill(x.values.begin(), x.values.end(), uint8_t { 3 });
            std::fill(x.scales.begin(), x.scales.end(), 0.01f);
            std::fill(x.zeros.begin(), x.zeros.end(), 1);
            Int8Weights w;
            w.resize(fc1.rows, fc1.cols);
            // The weights are quantized from fc1 once, outside the timing.
            kernels::quantizeWeights(fc1, 0, w, pool);
            std::vector<float> y(static_cast<size_t>(rows * fc1.rows));
            const auto product = [&] { kernels::matmulInt8(x, w, y.data(), {}, pool); };
            product();
            towerRate = 2.0 * static_cast<double>(rows) * fc1.rows * fc1.cols * 3 / secondsOf([&] {
                for (int run = 0; run < 3; ++run)
                    product();
            }) / 1e9;
        }
        // The fastest of the three rates is the yardstick against which the encode rates are
        // printed as a share.
        const double bestRate = std::max({ floatRate, quantizedRate, towerRate });

        // Warm-up, so the one-off costs of the first encode stay out of oneTile.
        model.encode(one, pool); // warm up
        const double oneTile = best([&] { model.encode(one, pool); });
        // The peak is reset and read after the single-tile encodes, so encodeMemory counts only
        // what the many-tile encode adds.
        resetPeak();
        const double resident = peakResidentMB();
        // The process's CPU time beside the wall time: on a busy machine one thread's CPU time
        // still measures the work alone.
        double allTilesCpu = 0;
        // Only a folder run with more than one tile times the whole photo; otherwise allTiles
        // stays 0 and its lines are skipped.
        const double allTiles = photoTiles > 1 ? best([&] {
            // std::clock measures the process's CPU time summed over all its threads.
            const std::clock_t start = std::clock();
            model.encode(photo, pool);
            const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
            // Keeps the smallest CPU time over the runs; 0 marks that no run has been recorded
            // yet.
            allTilesCpu = allTilesCpu > 0 ? std::min(allTilesCpu, cpu) : cpu;
        })
                                               : 0.0;
        const double encodeMemory = peakResidentMB() - resident;
        std::printf("%s, %d threads: products at the fc1 shape: %.0f GFLOP/s float32 weights, %.0f quantized, "
                    "%.0f the tower's %s product over %lld rows\n",
            label.c_str(), threads, floatRate, quantizedRate, towerRate, pathName(path),
            static_cast<long long>(tokens * photoTiles));
        // The single tile's rate as a share of the best GEMM rate: for example, 17.7 GFLOP in 0.5
        // s is 35 GFLOP/s, which is 50% of a best rate of 70.
        std::printf("  1 tile:   %.3f s (%.0f GFLOP/s, %.0f%% of the best GEMM)\n", oneTile, flops / oneTile / 1e9,
            100.0 * flops / oneTile / 1e9 / bestRate);
        if (photoTiles > 1)
            std::printf("  %lld tiles: %.3f s, CPU %.3f s (%.0f GFLOP/s, %.0f%% of the best GEMM)\n",
                static_cast<long long>(photoTiles), allTiles, allTilesCpu,
                static_cast<double>(photoTiles) * flops / allTiles / 1e9,
                100.0 * static_cast<double>(photoTiles) * flops / allTiles / 1e9 / bestRate);
        if (photoTiles > 1)
            std::printf("  the %lld-tile encode's peak: %.0f MB over what was resident before it\n",
                static_cast<long long>(photoTiles), encodeMemory);
        std::fflush(stdout);
        benchmarkAttention(model, std::min<int64_t>(photoTiles, 4), pool, options.runs);
        // The check runs once per folder, at the first thread count only.
        if (options.check && threads == threadCounts.front()) checkAccuracy(model, photoTiles > 1 ? photo : one, pool);
    }
}

// The whole description of a 1024×768 photo as the engine runs it: prepare (Power takes the
// engine's single-tile input instead), encode, prompt and 25 greedy tokens, on every core.
void benchmarkDescription(const std::string& label, const fs::path& folder, bool power)
{
    // The model is loaded once here, and none of the timings below include the load.
    const auto container = ModelContainer::load({ folder });
    // A 1024×768 three-band noise image, cast to 8 bits and tagged sRGB. copy_memory renders it
    // into memory now, so the noise is not computed during the timed steps.
    vips::VImage photo
        = (vips::VImage::gaussnoise(1024, 768, vips::VImage::option()->set("mean", 128.0)->set("sigma", 40.0))
                .bandjoin({ vips::VImage::gaussnoise(1024, 768), vips::VImage::gaussnoise(1024, 768) }))
              .cast(VIPS_FORMAT_UCHAR)
              .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
              .copy_memory();
    UserInput input;
    input.prompt = "Describe the image.";
    input.images.push_back(photo);
    GenerateParameters parameters;
    // Temperature 0 gives the greedy decode named above, and maxTokens caps it at 25.
    parameters.temperature = 0.0f;
    parameters.maxTokens = 25;

    container->perform([&](ModelContext& context) {
        {
            // Timed apart, and released before the description: the engine holds one input, not two.
            LMInput prepared;
            // Timed apart from generation; the end of the block frees prepared before the whole
            // description starts.
            const double prepare = secondsOf([&] { prepared = context.processor->prepare(input); });
            std::printf("%s: prepare %.3f s (%lld tokens, %lld tiles)\n", label.c_str(), prepare,
                static_cast<long long>(prepared.text.tokens.dim(1)),
                static_cast<long long>(prepared.image->pixels.dim(0)));
        }
        // tokens counts chunk events, which are pieces of text and need not be one token each;
        // summary keeps the text of the last info event.
        int tokens = 0;
        std::string summary;
        // before is the peak up to now, load included; resetPeak then makes the next reading the
        // description's own peak.
        const double before = peakResidentMB();
        resetPeak();
        const double whole = secondsOf([&] {
            // Power runs the engine's single-tile input.
            LMInput model
                = power ? context.processor->singleImageFallbackInput(input) : context.processor->prepare(input);
            // generate takes the prepared input by move, and the callback returns true for every
            // event.
            generate(std::move(model), parameters, context, [&](const GenerationEvent& event) {
                if (event.kind == GenerationEvent::Kind::chunk) ++tokens;
                if (event.kind == GenerationEvent::Kind::info) summary = event.text;
                return true;
            });
        });
        std::printf("%s: whole description %.3f s (%d pieces of text), all cores\n  generation: %s\n", label.c_str(),
            whole, tokens, summary.c_str());
        // Sum of all .safetensors files in the folder, in units of 1024·1024 bytes.
        double checkpoint = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".safetensors") checkpoint += static_cast<double>(entry.file_size());
        checkpoint /= 1024.0 * 1024.0;
        // Peak over the description alone, since the reset before it.
        const double peak = peakResidentMB();
        std::printf("  peak resident memory of the description %.0f MB (before it %.0f MB), checkpoint %.0f MB: "
                    "checkpoint + %.0f MB\n",
            peak, before, checkpoint, peak - checkpoint);
    });
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const glintra::tools::CommandLine line(argc, argv,
        "usage: vision-benchmark [FOLDERS] [lite|power] [--isa native|avx2|avx2-novnni] [--check]\n"
        "                        [--threads N] [--runs N] [--encode-only | --attention-only]\n"
        "Times the vision tower on full-size random folders (written under FOLDERS when missing;\n"
        "default: a folder in the temporary directory). --threads may be given more than once.\n",
        { { "--check" }, { "--encode-only" }, { "--attention-only" }, { "--threads", true }, { "--runs", true },
            { "--isa", true } },
        2);
    Options options;
    options.check = line.has("--check");
    options.attentionOnly = line.has("--attention-only");
    // attentionOnly implies encodeOnly, so --attention-only also skips the descriptions.
    options.encodeOnly = options.attentionOnly || line.has("--encode-only");
    // --threads may repeat; each value becomes one pool size, checked to lie between 1 and 1024.
    for (const std::string& count : line.values("--threads"))
        options.threads.push_back(static_cast<int>(line.number("--threads", count, 1, 1024)));
    options.runs = static_cast<int>(line.number("--runs", options.runs, 1, 1024));
    InstructionSets sets = InstructionSets::native;
    if (const auto isa = line.value("--isa")) {
        const auto named = instructionSetsNamed(*isa);
        if (!named) line.fail("--isa takes native, avx2 or avx2-novnni");
        sets = *named;
    }
    const std::vector<std::string>& positional = line.operands();
    // Only lite or power may follow FOLDERS; with neither given, both sizes run.
    if (positional.size() > 1 && positional[1] != "lite" && positional[1] != "power")
        line.fail("the second argument is lite or power");
    try {
        // The instruction sets are limited before any kernel runs. A failure here ends the program
        // with status 1 before anything is measured.
        restartWithBlasLimitedTo(sets, argv);
        limitInstructionSets(sets);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vision-benchmark: %s\n", error.what());
        return 1;
    }
    // vision-benchmark [FOLDERS] [lite|power]: folders are written under FOLDERS when missing.
    const fs::path base
        = !positional.empty() ? fs::path(positional[0]) : fs::temp_directory_path() / "glintra-benchmark-folders";
    // only is empty when no size was given, so both branches below run.
    const std::string only = positional.size() > 1 ? positional[1] : "";
    // libvips is initialised before benchmarkDescription builds any image.
    if (VIPS_INIT(argv[0]) != 0) return 1;
    std::printf(
        "instruction sets: %s; kernels: %s; folders under %s\n", nameOf(sets), kernels::targetName(), base.c_str());
    try {
        if (only != "power") {
            // Lite times 13 tiles, the 3 × 4 of the photo plus the global image; Power times one.
            benchmarkFolder("500M (lite)", base / "lite", glintra::tools::ModelSize::lite, 13, options);
            // Descriptions are skipped in GLX_CHECKONLY mode and with --encode-only or
            // --attention-only.
            if (!std::getenv("GLX_CHECKONLY") && !options.encodeOnly)
                benchmarkDescription("500M (lite)", base / "lite", false);
        }
        if (only != "lite") {
            benchmarkFolder("2.2B (power)", base / "power", glintra::tools::ModelSize::power, 1, options);
            if (!std::getenv("GLX_CHECKONLY") && !options.encodeOnly)
                benchmarkDescription("2.2B (power)", base / "power", true);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vision-benchmark: %s\n", error.what());
        return 1;
    }
    // Reports the kernels and oneDNN products that ran over the whole program, both folders
    // included.
    std::printf("kernels that ran: %s\noneDNN products by shape:\n%s", kernelReport().c_str(),
        onednn::implementationsByShape().c_str());
    return 0;
}
