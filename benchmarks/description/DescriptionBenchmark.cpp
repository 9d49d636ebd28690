// Describes a photo through the engine with a full-size random-weight folder of each mode, and
// prints how long loading and describing took and the longest stall of the main thread meanwhile.
//
// usage: description_benchmark [--models DIR] [--photo FILE] [--mode lite|power|both]
//                              [--isa native|avx2|avx2-novnni]
// Folders missing under DIR (default: a folder in the temporary directory, kept between runs)
// are written first. Without --photo a 3024 × 4032 synthetic photo is made. --isa limits the
// kernels to what a laptop has (AVX2 with or without its int8 dot products). Beside the times it
// prints the peak resident memory of each mode against its checkpoint's size.
#include "benchmarks/PeakMemory.h"
#include "common/Image.h"
#include "common/Resources.h"
#include "common/Settings.h"
#include "description/AltTextGenerator.h"
#include "runtime/InstructionSets.h"
#include "tools/make-model-folder/ModelFolderWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <fstream>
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
};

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
    T result = QCoro::waitFor(std::move(task));
    figures.milliseconds = clock.elapsed();
    figures.longestGapMs = std::max(figures.longestGapMs, figures.milliseconds - lastTick);
    return { std::move(result), figures };
}

// The runtime, with a count of the one-tile fallback inputs.
class CountingBackend : public RuntimeBackend {
public:
    std::atomic<int> fallbacks = 0;

    runtime::LMInput prepare(runtime::ModelContext& context, const runtime::UserInput& input, Layout layout) override
    {
        if (layout == Layout::singleImageFallback) ++fallbacks;
        return RuntimeBackend::prepare(context, input, layout);
    }
};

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
    // The instruction sets are limited before anything runs a kernel (and OpenBLAS is limited by
    // a restart with its variable set).
    auto sets = runtime::InstructionSets::native;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--isa") {
            const auto named = runtime::instructionSetsNamed(argv[i + 1]);
            if (!named) {
                std::fprintf(stderr, "--isa takes native, avx2 or avx2-novnni\n");
                return 2;
            }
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
    QString models = QDir::temp().filePath(QStringLiteral("glintra-full-size-models"));
    QString photo;
    QString modes = QStringLiteral("both");
    const QStringList arguments = application.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--models"))
            models = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--photo"))
            photo = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--mode"))
            modes = arguments[i + 1];
    }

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
        std::printf("%s: %s\n  load %lld ms, main thread ticked %d times, longest gap %lld ms\n", qPrintable(raw),
            qPrintable(engine.modelInfo()), loading.milliseconds, loading.ticks, loading.longestGapMs);
        for (const char* length : { "Brief", "Comprehensive" }) {
            Settings::setValue(keys::descriptionLength, QString::fromLatin1(length));
            const auto [text, describing] = timed(engine.generateDescription(*image));
            const int fallbacks = backend->fallbacks.exchange(0);
            std::printf("  %s: %lld ms, main thread ticked %d times, longest gap %lld ms, %s input\n  \"%s\"\n", length,
                describing.milliseconds, describing.ticks, describing.longestGapMs,
                fallbacks ? "hand-built one-image" : "prepared", qPrintable(text));
            if (!describing.longGaps.isEmpty())
                std::printf("  gaps over %lld ms: %s\n", reportedGapMs, qPrintable(describing.longGaps.join(", ")));
        }
        const double peak = peakResidentMB(), checkpoint = checkpointMB(folder);
        std::printf("  peak resident memory %.0f MB, checkpoint %.0f MB: checkpoint + %.0f MB\n", peak, checkpoint,
            peak - checkpoint);
        std::fflush(stdout);
    }
    std::printf("kernels that ran: %s\n", runtime::kernelReport().c_str());
    return 0;
}
