// Describes a photo through the engine with a full-size random-weight folder of each mode, and
// prints how long loading and describing took and the longest stall of the main thread meanwhile.
//
// usage: description_benchmark [--models DIR] [--photo FILE] [--mode lite|power|both]
//                              [--isa native|avx2|avx2-novnni]
// Folders missing under DIR (default: a folder in the temporary directory, kept between runs)
// are written first. Without --photo a 3024 × 4032 synthetic photo is made. --isa limits the
// kernels to what a laptop has (AVX2 with or without its int8 dot products). Each mode describes
// the photo Brief three times (the first description after the load, then two warm ones) and
// Comprehensive once, with the CPU time and page faults of each; then the parts of a Brief
// description at warm rates (input preparation, image encode, prompt pass, decode steps, best of
// three) and the whole description's ratio to their sum, with its page faults. Beside the times it prints the peak
// resident memory of the descriptions against the checkpoint's size.
#include "benchmarks/PeakMemory.h"
#include "common/Image.h"
#include "common/Resources.h"
#include "common/Settings.h"
#include "description/AltTextGenerator.h"
#include "runtime/InstructionSets.h"
#include "runtime/LanguageModel.h"
#include "runtime/Model.h"
#include "runtime/ThreadPool.h"
#include "tools/CommandLine.h"
#include "tools/make-model-folder/ModelFolderWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

using namespace glintra;
using glintra::benchmarks::peakResidentMB;
using glintra::benchmarks::resetPeak;

namespace {

constexpr int tickIntervalMs = 5;

constexpr qint64 reportedGapMs = 100;

struct Figures {
    qint64 milliseconds = 0;
    int ticks = 0;
    qint64 longestGapMs = 0;
    QStringList longGaps; // "gap ms at ms" for every gap above reportedGapMs
    long pageFaults = 0; // minor faults of the whole process meanwhile
    double cpuSeconds = 0; // user and system time of the whole process meanwhile
};

struct Usage {
    long faults;
    double cpuSeconds;
};

Usage processUsage()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return { usage.ru_minflt, seconds(usage.ru_utime) + seconds(usage.ru_stime) };
}

// Runs the task while a main-thread timer ticks, and measures the gaps between ticks.
template <typename T> std::pair<T, Figures> timed(QCoro::Task<T> task)
{
    Figures figures;
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (now - lastTick > reportedGapMs)
            figures.longGaps.append(QStringLiteral("%1 ms ending at %2 ms").arg(now - lastTick).arg(now));
        figures.longestGapMs = std::max(figures.longestGapMs, now - lastTick);
        lastTick = now;
        ++figures.ticks;
    });
    ticker.start(tickIntervalMs);
    const Usage before = processUsage();
    T result = QCoro::waitFor(std::move(task));
    figures.milliseconds = clock.elapsed();
    const Usage after = processUsage();
    figures.pageFaults = after.faults - before.faults;
    figures.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
    figures.longestGapMs = std::max(figures.longestGapMs, figures.milliseconds - lastTick);
    return { std::move(result), figures };
}

double millisecondsOf(const std::function<void()>& work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// The runtime, with a count of the one-tile fallback inputs, the time the inputs took to
// prepare, and the last request prepared (the engine's input, not its pixels: holding those
// would add to the peak) with its count of generated tokens.
class CountingBackend : public RuntimeBackend {
public:
    std::atomic<int> fallbacks = 0;
    // Written on the worker, read on the main thread after the description has ended.
    double prepareMs = 0;
    std::optional<runtime::UserInput> lastRequest;
    Layout lastLayout = Layout::processor;
    int64_t generatedTokens = 0;
    std::string timings; // the generation's own account of its phases

    runtime::LMInput prepare(runtime::ModelContext& context, const runtime::UserInput& input, Layout layout) override
    {
        if (layout == Layout::singleImageFallback) ++fallbacks;
        lastRequest = input;
        lastLayout = layout;
        runtime::LMInput prepared;
        prepareMs += millisecondsOf([&] { prepared = RuntimeBackend::prepare(context, input, layout); });
        return prepared;
    }

    void generate(runtime::LMInput input, const runtime::GenerateParameters& parameters, runtime::ModelContext& context,
        const runtime::GenerationHandler& handler) override
    {
        generatedTokens = 0;
        timings = "the generation ended without its account";
        RuntimeBackend::generate(std::move(input), parameters, context, [&](const runtime::GenerationEvent& event) {
            if (event.kind == runtime::GenerationEvent::Kind::info) {
                timings = event.text;
                const size_t at = timings.find("generated ");
                if (at != std::string::npos) generatedTokens = std::stoll(timings.substr(at + 10));
            }
            return handler(event);
        });
    }
};

// The parts of a description at warm rates, each the best of a few runs: the input preparation
// (image decoding and tiling, prompt), the image encode (with the token embeddings), the prompt
// pass and the decode steps.
struct Parts {
    double prepareMs = 0, encodeMs = 0, promptMs = 0, decodeMs = 0;
    int64_t promptTokens = 0, decodeTokens = 0;
    double sum() const { return prepareMs + encodeMs + promptMs + decodeMs; }
};

constexpr int partRuns = 3;

Parts measureParts(runtime::ModelContext& context, const runtime::UserInput& request, ModelBackend::Layout layout,
    int64_t decodeTokens)
{
    const runtime::Model& model = *context.model;
    const runtime::LanguageModel& language = model.language();
    const runtime::TextConfig& config = language.config();
    runtime::ThreadPool& pool = runtime::ThreadPool::global();
    Parts parts;
    parts.decodeTokens = decodeTokens;
    RuntimeBackend backend;
    runtime::LMInput input;
    parts.prepareMs = 1e300;
    for (int run = 0; run < partRuns; ++run) {
        input = {};
        parts.prepareMs
            = std::min(parts.prepareMs, millisecondsOf([&] { input = backend.prepare(context, request, layout); }));
    }
    std::vector<float> embeddings;
    parts.encodeMs = 1e300;
    for (int run = 0; run < partRuns; ++run)
        parts.encodeMs = std::min(parts.encodeMs, millisecondsOf([&] { embeddings = model.embedInput(input, pool); }));
    parts.promptTokens = static_cast<int64_t>(embeddings.size()) / config.hidden;

    std::vector<float> logits(static_cast<size_t>(config.vocabulary));
    std::vector<float> embedding(static_cast<size_t>(config.hidden));
    parts.promptMs = parts.decodeMs = 1e300;
    for (int run = 0; run < partRuns; ++run) {
        if (!context.cache) context.cache = std::make_shared<runtime::KVCache>(config);
        runtime::KVCache& cache = *context.cache;
        cache.clear();
        cache.reserve(parts.promptTokens + decodeTokens);
        parts.promptMs = std::min(parts.promptMs, millisecondsOf([&] {
            language.forward(embeddings.data(), parts.promptTokens, cache, logits.data(), pool);
        }));
        parts.decodeMs = std::min(parts.decodeMs, millisecondsOf([&] {
            for (int64_t i = 0; i < decodeTokens; ++i) {
                const auto token
                    = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
                language.embed(std::span<const int32_t>(&token, 1), embedding.data());
                language.forward(embedding.data(), 1, cache, logits.data(), pool);
            }
        }));
    }
    return parts;
}

struct Unit { };
QCoro::Task<Unit> load(AltTextGenerator& engine)
{
    co_await engine.loadModel();
    co_return Unit {};
}

double checkpointMB(const QString& folder)
{
    double bytes = 0;
    for (const QFileInfo& file : QDir(folder).entryInfoList({ QStringLiteral("*.safetensors") }, QDir::Files))
        bytes += static_cast<double>(file.size());
    return bytes / (1024.0 * 1024.0);
}

Image syntheticPhoto()
{
    // A smooth colour field with some structure, about the size of a phone photo.
    const vips::VImage xy = vips::VImage::xyz(3024, 4032);
    const vips::VImage x = xy.extract_band(0), y = xy.extract_band(1);
    const vips::VImage red = (x / 3024.0 * 255.0);
    const vips::VImage green = ((x + y).sin() * 0.5 + 0.5) * 255.0;
    const vips::VImage blue = (y / 4032.0 * 255.0);
    const vips::VImage rgb = red.bandjoin({ green, blue })
                                 .cast(VIPS_FORMAT_UCHAR)
                                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const QString path = QDir::temp().filePath(QStringLiteral("glintra-benchmark-photo.jpg"));
    rgb.jpegsave(path.toUtf8().constData());
    return *Image::open(path);
}

} // namespace

int main(int argc, char** argv)
{
    const tools::CommandLine line(argc, argv,
        "usage: description_benchmark [--models DIR] [--photo FILE] [--mode lite|power|both]\n"
        "                             [--isa native|avx2|avx2-novnni]\n"
        "Describes a photo with full-size random-weight folders of each mode (written under DIR when\n"
        "missing; default: a folder in the temporary directory, kept between runs) and prints the\n"
        "load, the first and the warm descriptions, their parts and the peak memory.\n",
        { { "--models", true }, { "--photo", true }, { "--mode", true }, { "--isa", true } });
    const QString modes = QString::fromStdString(line.value("--mode").value_or("both"));
    if (modes != QLatin1String("both") && modes.compare(QLatin1String("lite"), Qt::CaseInsensitive) != 0
        && modes.compare(QLatin1String("power"), Qt::CaseInsensitive) != 0)
        line.fail("--mode takes lite, power or both");
    // The instruction sets are limited before anything runs a kernel (and OpenBLAS is limited by
    // a restart with its variable set).
    auto sets = runtime::InstructionSets::native;
    if (const auto isa = line.value("--isa")) {
        const auto named = runtime::instructionSetsNamed(*isa);
        if (!named) line.fail("--isa takes native, avx2 or avx2-novnni");
        sets = *named;
    }
    try {
        runtime::restartWithBlasLimitedTo(sets, argv);
        runtime::limitInstructionSets(sets);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "description_benchmark: %s\n", error.what());
        return 1;
    }
    QCoreApplication application(argc, argv);
    const QString models = line.value("--models") ? QString::fromLocal8Bit(line.value("--models")->c_str())
                                                  : QDir::temp().filePath(QStringLiteral("glintra-full-size-models"));
    const QString photo = QString::fromLocal8Bit(line.value("--photo").value_or("").c_str());

    // Private settings: the user's own are never touched.
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    Resources::setOverride(models);
    Image::initialiseVips();
    const std::optional<Image> image = photo.isEmpty() ? syntheticPhoto() : Image::open(photo);
    if (!image) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(photo));
        return 1;
    }
    std::printf("photo %d x %d; instruction sets %s\n", image->width(), image->height(), runtime::nameOf(sets));

    for (const auto mode : SettingsView::allModelModes) {
        const QString raw = SettingsView::rawValue(mode);
        if (modes != QLatin1String("both") && modes.compare(raw, Qt::CaseInsensitive) != 0) continue;
        const QString folder = QDir(models).filePath(SettingsView::modelFolder(mode));
        if (!QFileInfo::exists(folder + QStringLiteral("/config.json"))) {
            std::printf("writing %s ...\n", qPrintable(folder));
            std::fflush(stdout);
            tools::ModelFolderOptions options;
            options.size = mode == SettingsView::ModelMode::lite ? tools::ModelSize::lite : tools::ModelSize::power;
            tools::writeModelFolder(folder.toStdString(), options);
        }
        Settings::setValue(keys::selectedModelMode, raw);

        resetPeak();
        const auto backend = std::make_shared<CountingBackend>();
        AltTextGenerator engine(backend);
        const auto loading = timed(load(engine)).second;
        std::printf("%s: %s\n  load %lld ms, main thread ticked %d times, longest gap %lld ms; %.1f s of CPU time, "
                    "%ld page faults; peak %.0f MB\n",
            qPrintable(raw), qPrintable(engine.modelInfo()), loading.milliseconds, loading.ticks, loading.longestGapMs,
            loading.cpuSeconds, loading.pageFaults, peakResidentMB());
        // The first description after the load, two more of the same length (the warm ones), then
        // a longer one.
        double firstMs = 0, warmMs = 1e300;
        QString firstText;
        bool sameText = true;
        Parts parts;
        std::optional<runtime::UserInput> briefRequest;
        auto briefLayout = ModelBackend::Layout::processor;
        int64_t briefSteps = 0;
        long firstFaults = 0, warmFaults = 0;
        const char* lengths[] = { "Brief", "Brief", "Brief", "Comprehensive" };
        for (int run = 0; run < 4; ++run) {
            const char* length = lengths[run];
            Settings::setValue(keys::descriptionLength, QString::fromLatin1(length));
            backend->prepareMs = 0;
            const auto [result, describing] = timed(engine.generateDescription(*image));
            const QString& text = result.text;
            const int fallbacks = backend->fallbacks.exchange(0);
            const char* which = run == 0 ? " (first)" : run < 3 ? " (warm)" : "";
            std::printf("  %s%s: %lld ms, main thread ticked %d times, longest gap %lld ms, %s input\n"
                        "    input prepared in %.0f ms; %s; %.1f s of CPU time, %ld page faults; peak so far %.0f MB\n "
                        " \"%s\"\n",
                length, which, describing.milliseconds, describing.ticks, describing.longestGapMs,
                fallbacks ? "hand-built one-image" : "prepared", backend->prepareMs, backend->timings.c_str(),
                describing.cpuSeconds, describing.pageFaults, peakResidentMB(), qPrintable(text));
            if (!describing.longGaps.isEmpty())
                std::printf("  gaps over %lld ms: %s\n", reportedGapMs, qPrintable(describing.longGaps.join(", ")));
            if (run == 0) {
                firstMs = static_cast<double>(describing.milliseconds);
                firstFaults = describing.pageFaults;
                firstText = text;
            } else if (run < 3) {
                if (static_cast<double>(describing.milliseconds) < warmMs) warmFaults = describing.pageFaults;
                warmMs = std::min(warmMs, static_cast<double>(describing.milliseconds));
                sameText = sameText && text == firstText;
            }
            if (run == 2) {
                briefRequest = backend->lastRequest;
                briefLayout = backend->lastLayout;
                briefSteps = std::max<int64_t>(0, backend->generatedTokens - 1);
            }
        }
        // The peak of the descriptions alone, before the parts are measured.
        const double peak = peakResidentMB(), checkpoint = checkpointMB(folder);
        if (briefRequest)
            parts = engine.modelContainer()->perform([&](runtime::ModelContext& context) {
                return measureParts(context, *briefRequest, briefLayout, briefSteps);
            });
        if (parts.sum() > 0) {
            std::printf("  parts of a Brief description at warm rates (best of %d): input preparation %.0f ms + image "
                        "encode %.0f ms + prompt pass %lld tokens %.0f ms + decode %lld steps %.0f ms = %.0f ms\n"
                        "  whole Brief description: first %.0f ms = %.2fx the parts (%.0f ms more than warm), "
                        "warm %.0f ms = %.2fx the parts; page faults per description: first %ld, warm %ld; greedy "
                        "text %s\n",
                partRuns, parts.prepareMs, parts.encodeMs, static_cast<long long>(parts.promptTokens), parts.promptMs,
                static_cast<long long>(parts.decodeTokens), parts.decodeMs, parts.sum(), firstMs, firstMs / parts.sum(),
                firstMs - warmMs, warmMs, warmMs / parts.sum(), firstFaults, warmFaults,
                sameText ? "the same every time" : "DIFFERS between runs");
        }
        std::printf("  peak resident memory of the descriptions %.0f MB, checkpoint %.0f MB: checkpoint + %.0f MB\n",
            peak, checkpoint, peak - checkpoint);
        std::fflush(stdout);
    }
    std::printf("kernels that ran: %s\n", runtime::kernelReport().c_str());
    return 0;
}
