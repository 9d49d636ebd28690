// Runs a batch of 20 photos of 12 to 24 megapixels (JPEG, HEIC and PNG) through a main window's
// ContentView with tiny random-weight model folders, resizing to 2000 px, compressing at 0.8 and
// renaming, while a 5 ms timer on the main thread measures how long it goes without running.
// The same timer runs alone for 20 s first, so the stalls the machine's load causes by itself
// are printed beside those measured during the batch.
//
// usage: pipeline-benchmark [--photos DIR] [--count N]
// The photos are made once under DIR (default: a folder in the temporary directory, kept between
// runs) from the desktop background pictures the system has, or generated when there are none;
// each run works on fresh copies of them.
#include "common/Image.h"
#include "common/Resources.h"
#include "common/Settings.h"
#include "tools/CommandLine.h"
#include "tools/make-model-folder/ModelFolderWriter.h"
#include "ui/ContentView.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

using namespace glintra;

namespace {

constexpr int tickIntervalMs = 5;
constexpr int checkIntervalMs = 20;
constexpr qint64 controlMs = 20000;
constexpr qint64 reportedGapMs = 50;
constexpr int defaultCount = 20;
constexpr double maximumSide = 2000;
constexpr double quality = 0.8;

struct PhotoShape {
    int width;
    int height;
};

// 12 to 24 megapixels, in the proportions cameras use.
constexpr PhotoShape shapes[] = { { 4000, 3000 }, { 4896, 3264 }, { 3024, 4032 }, { 5472, 3648 }, { 6000, 4000 } };
constexpr const char* extensions[] = { "jpg", "heic", "png" };

QStringList backgroundPictures()
{
    QStringList found;
    for (const char* root : { "/usr/share/backgrounds", "/usr/share/wallpapers" }) {
        QDirIterator it(QString::fromLatin1(root), { "*.jpg", "*.jpeg", "*.png", "*.webp" }, QDir::Files,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (QFileInfo(path).size() > 300 * 1024) found.append(path);
        }
    }
    found.sort();
    return found;
}

// A picture with the grain of a photo: smooth areas, edges and sensor noise.
vips::VImage generatedPicture(int width, int height, int seed)
{
    vips::VImage x = vips::VImage::xyz(width, height);
    vips::VImage r = (x[0] * (0.05 + 0.01 * seed)).sin() * 100 + 128;
    vips::VImage g = (x[1] * 0.03 + x[0] * 0.002).cos() * 100 + 128;
    vips::VImage b = ((x[0] + x[1]) * 0.001 * (seed + 1)).sin() * 100 + 128;
    return r.bandjoin({ g, b });
}

vips::VImage photo(const QStringList& sources, int index, const PhotoShape& shape)
{
    vips::VImage picture;
    if (!sources.isEmpty()) {
        const QByteArray source = QFile::encodeName(sources[index % sources.size()]);
        picture = vips::VImage::thumbnail(source.constData(), shape.width,
            vips::VImage::option()->set("height", shape.height)->set("crop", VIPS_INTERESTING_CENTRE));
        if (picture.has_alpha()) picture = picture.flatten();
        if (picture.bands() == 1) picture = picture.bandjoin({ picture, picture });
        picture = picture.extract_band(0, vips::VImage::option()->set("n", 3));
    } else {
        picture = generatedPicture(shape.width, shape.height, index);
    }
    vips::VImage noise = vips::VImage::gaussnoise(shape.width, shape.height, vips::VImage::option()->set("sigma", 4.0));
    return (picture + noise).cast(VIPS_FORMAT_UCHAR);
}

// The photos of the batch, made once and kept in the folder.
QStringList photos(const QString& folder, int count)
{
    QDir().mkpath(folder);
    const QStringList sources = backgroundPictures();
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const char* extension = extensions[i % std::size(extensions)];
        const QString path = QDir(folder).filePath(QStringLiteral("IMG_%1.%2").arg(1000 + i).arg(extension));
        paths.append(path);
        if (QFileInfo::exists(path)) continue;
        const PhotoShape& shape = shapes[i % std::size(shapes)];
        std::printf("writing %s (%d x %d) ...\n", qPrintable(path), shape.width, shape.height);
        std::fflush(stdout);
        const vips::VImage picture = photo(sources, i, shape);
        const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".part.") + extension);
        if (QLatin1String(extension) == QLatin1String("jpg"))
            picture.jpegsave(temporary.constData(), vips::VImage::option()->set("Q", 92));
        else if (QLatin1String(extension) == QLatin1String("heic"))
            picture.heifsave(temporary.constData(), vips::VImage::option()->set("Q", 80));
        else
            picture.pngsave(temporary.constData());
        QFile::rename(QString::fromLocal8Bit(temporary), path);
    }
    std::printf(
        "%lld background pictures found; %d photos in %s\n", qlonglong(sources.size()), count, qPrintable(folder));
    return paths;
}

// CPU time the calling thread has used, in milliseconds: set beside a stall, it tells work on
// the main thread (busy for most of the stall) from a thread that waited for a CPU.
double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// A timer on the main thread that notes how long it goes without running.
class StallMeter {
public:
    StallMeter()
    {
        ticker_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker_, &QTimer::timeout, [this] { tick(); });
    }

    void start()
    {
        clock_.start();
        lastTick_ = 0;
        lastTickCpu_ = threadCpuMs();
        ticker_.start(tickIntervalMs);
    }
    void stop()
    {
        ticker_.stop();
        longestGap = std::max(longestGap, clock_.elapsed() - lastTick_);
    }
    qint64 elapsedMs() const { return clock_.elapsed(); }

    qint64 longestGap = 0;
    double longestGapCpu = 0; // CPU time the main thread used during the longest gap
    double mostCpuBetweenTicks = 0; // the longest the main thread worked without the timer running
    int ticks = 0;
    QStringList longGaps;

private:
    void tick()
    {
        const qint64 now = clock_.elapsed();
        const double cpu = threadCpuMs();
        const qint64 gap = now - lastTick_;
        if (gap > reportedGapMs)
            longGaps.append(QStringLiteral("%1 ms (cpu %3) at %2 s")
                                .arg(gap)
                                .arg(now / 1000.0, 0, 'f', 1)
                                .arg(cpu - lastTickCpu_, 0, 'f', 0));
        mostCpuBetweenTicks = std::max(mostCpuBetweenTicks, cpu - lastTickCpu_);
        if (gap > longestGap) {
            longestGap = gap;
            longestGapCpu = cpu - lastTickCpu_;
        }
        lastTick_ = now;
        lastTickCpu_ = cpu;
        ++ticks;
    }

    QTimer ticker_;
    QElapsedTimer clock_;
    qint64 lastTick_ = 0;
    double lastTickCpu_ = 0;
};

// Runs the event loop, as the application does, until the condition holds. (The loop
// sleeps between events; processEvents() with a time limit would spin the main thread.)
void runUntil(const std::function<bool()>& condition)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition()) loop.quit();
    });
    check.start(checkIntervalMs);
    if (!condition()) loop.exec();
}

bool finished(ContentView& view, int count)
{
    const auto& rows = view.processedImages()->rows();
    if (int(rows.size()) < count || view.isProcessingQueue()) return false;
    return std::none_of(rows.begin(), rows.end(), [](const ProcessedImage& row) { return row.isProcessing; });
}

} // namespace

int main(int argc, char** argv)
{
    const tools::CommandLine line(argc, argv,
        "usage: pipeline-benchmark [--photos DIR] [--count N]\n"
        "Runs a batch of N photos (default 20, made once under DIR) through a main window's pipeline\n"
        "with tiny model folders and prints how long the main thread went without running.\n",
        { { "--photos", true }, { "--count", true } });
    const int count = static_cast<int>(line.number("--count", defaultCount, 1, 10000));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QString photoFolder = line.value("--photos")
        ? QString::fromLocal8Bit(line.value("--photos")->c_str())
        : QDir(QDir::tempPath()).filePath(QStringLiteral("glintra-pipeline-benchmark-photos"));

    Image::initialiseVips();
    const QStringList originals = photos(photoFolder, count);

    // Private settings and resources: the user's own are never touched.
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    QTemporaryDir resources;
    tools::writeModelFolder(QFile::encodeName(resources.filePath(QStringLiteral("smol-500m-4bit"))).toStdString(),
        { .size = tools::ModelSize::tiny });
    tools::writeModelFolder(
        QFile::encodeName(resources.filePath(QStringLiteral("smol-2.2b-4bit-instruct"))).toStdString(),
        { .size = tools::ModelSize::tinyPower });
    Resources::setOverride(resources.path());

    Settings::setEnableImageResize(true);
    Settings::setMaxImageWidth(maximumSide);
    Settings::setMaxImageHeight(maximumSide);
    Settings::setEnableImageCompression(true);
    for (const ImageFormat format :
        { ImageFormat::jpeg, ImageFormat::png, ImageFormat::gif, ImageFormat::heif, ImageFormat::webp })
        Settings::setQuality(format, quality);
    Settings::setEnableSmartFileRenaming(true);

    // Fresh copies: the batch rewrites and renames them.
    QTemporaryDir work;
    QList<QUrl> urls;
    qint64 bytes = 0;
    for (const QString& original : originals) {
        const QString copy = work.filePath(QFileInfo(original).fileName());
        QFile::copy(original, copy);
        bytes += QFileInfo(copy).size();
        urls.append(QUrl::fromLocalFile(copy));
    }
    std::printf("%d photos, %.1f MB\n", count, double(bytes) / (1024.0 * 1024.0));

    ContentView view;
    QElapsedTimer clock;
    clock.start();
    view.runStartupTask();
    runUntil([&] {
        return view.isModelLoaded() || view.generator()->loadStateKind() == AltTextGenerator::LoadStateKind::error;
    });
    if (!view.isModelLoaded()) {
        std::fprintf(stderr, "%s\n", qPrintable(view.generator()->modelInfo()));
        return 1;
    }
    std::printf("model loaded in %lld ms\n", clock.elapsed());

    // The same timer first runs alone: what the machine's load does to a free main thread,
    // to set beside the stalls measured while the batch runs.
    StallMeter alone;
    alone.start();
    runUntil([&] { return alone.elapsedMs() >= controlMs; });
    alone.stop();

    StallMeter meter;
    meter.start();
    view.processURLs(urls);
    runUntil([&] { return finished(view, count); });
    meter.stop();
    const qint64 batchMs = meter.elapsedMs();
    int renamed = 0, compressed = 0, failed = 0;
    for (const ProcessedImage& row : view.processedImages()->rows()) {
        renamed += row.renamedFilename ? 1 : 0;
        compressed += row.optimizationInfo ? 1 : 0;
        failed += row.errorMessage ? 1 : 0;
    }
    std::printf("rows: %d, renamed %d, compressed %d, failed %d\n", count, renamed, compressed, failed);
    const auto perMinute
        = [](qsizetype gaps, qint64 ms) { return 60000.0 * double(gaps) / double(std::max<qint64>(1, ms)); };
    std::printf("main-thread gaps over %lld ms: %lld (%.1f a minute)%s%s\n", reportedGapMs,
        qlonglong(meter.longGaps.size()), perMinute(meter.longGaps.size(), batchMs),
        meter.longGaps.isEmpty() ? "" : ": ", qPrintable(meter.longGaps.mid(0, 12).join(QStringLiteral(", "))));
    std::printf("timer ticks: %d (%.0f%% of the %lld a free main thread gives)\n", meter.ticks,
        100.0 * meter.ticks / std::max<qint64>(1, batchMs / tickIntervalMs), batchMs / tickIntervalMs);
    std::printf("with no batch running (the same timer, %.0f s before it): longest stall %lld ms, %lld gaps over "
                "%lld ms (%.1f a minute)\n",
        controlMs / 1000.0, alone.longestGap, qlonglong(alone.longGaps.size()), reportedGapMs,
        perMinute(alone.longGaps.size(), alone.elapsedMs()));
    std::printf("main thread's CPU time in the longest stall: %.0f ms\n", meter.longestGapCpu);
    std::printf("most main-thread CPU time between two ticks: %.0f ms (with no batch: %.0f ms)\n",
        meter.mostCpuBetweenTicks, alone.mostCpuBetweenTicks);
    std::printf(
        "longest stall, batch / no batch: %.2f\n", double(meter.longestGap) / std::max<qint64>(1, alone.longestGap));
    std::printf("longest main-thread stall: %lld ms\n", meter.longestGap);
    std::printf("batch: %.1f s\n", batchMs / 1000.0);
    return 0;
}
