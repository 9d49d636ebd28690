// Runs a batch of 20 photos of 12 to 24 megapixels (JPEG, HEIC and PNG) through a main window's
// ContentView with tiny random-weight model folders, resizing to 2000 px, compressing at 0.8 and
// renaming, while a 5 ms timer on the main thread measures how long it goes without running.
//
// usage: pipeline-benchmark [--photos DIR] [--count N]
// The photos are made once under DIR (default: a folder in the temporary directory, kept between
// runs) from the desktop background pictures the system has, or generated when there are none;
// each run works on fresh copies of them.
#include "common/Image.h"
#include "common/Resources.h"
#include "common/Settings.h"
#include "tools/make-model-folder/ModelFolderWriter.h"
#include "ui/ContentView.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace glintra;

namespace {

constexpr int tickIntervalMs = 5;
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

bool finished(ContentView& view, int count)
{
    const auto& rows = view.processedImages()->rows();
    if (int(rows.size()) < count || view.isProcessingQueue()) return false;
    return std::none_of(rows.begin(), rows.end(), [](const ProcessedImage& row) { return row.isProcessing; });
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QString photoFolder = QDir(QDir::tempPath()).filePath(QStringLiteral("glintra-pipeline-benchmark-photos"));
    int count = defaultCount;
    const QStringList arguments = application.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--photos"))
            photoFolder = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--count"))
            count = std::max(1, arguments[i + 1].toInt());
    }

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
    while (!view.isModelLoaded()) {
        if (view.generator()->loadStateKind() == AltTextGenerator::LoadStateKind::error) {
            std::fprintf(stderr, "%s\n", qPrintable(view.generator()->modelInfo()));
            return 1;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    std::printf("model loaded in %lld ms\n", clock.elapsed());

    qint64 lastTick = 0;
    qint64 longestGap = 0;
    int ticks = 0;
    QStringList longGaps;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (now - lastTick > reportedGapMs)
            longGaps.append(QStringLiteral("%1 ms at %2 s").arg(now - lastTick).arg(now / 1000.0, 0, 'f', 1));
        longestGap = std::max(longestGap, now - lastTick);
        lastTick = now;
        ++ticks;
    });

    clock.restart();
    ticker.start(tickIntervalMs);
    view.processURLs(urls);
    // The intake's own call is part of what the main thread does.
    longestGap = std::max(longestGap, clock.elapsed());
    while (!finished(view, count))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const qint64 batchMs = clock.elapsed();
    ticker.stop();
    longestGap = std::max(longestGap, batchMs - lastTick);

    int renamed = 0, compressed = 0, failed = 0;
    for (const ProcessedImage& row : view.processedImages()->rows()) {
        renamed += row.renamedFilename ? 1 : 0;
        compressed += row.optimizationInfo ? 1 : 0;
        failed += row.errorMessage ? 1 : 0;
    }
    std::printf("rows: %d, renamed %d, compressed %d, failed %d\n", count, renamed, compressed, failed);
    std::printf("main-thread gaps over %lld ms: %lld%s%s\n", reportedGapMs, qlonglong(longGaps.size()),
        longGaps.isEmpty() ? "" : ": ", qPrintable(longGaps.mid(0, 12).join(QStringLiteral(", "))));
    std::printf("timer ticks: %d (%.0f%% of the %lld a free main thread gives)\n", ticks,
        100.0 * ticks / std::max<qint64>(1, batchMs / tickIntervalMs), batchMs / tickIntervalMs);
    std::printf("longest main-thread stall: %lld ms\n", longestGap);
    std::printf("batch: %.1f s\n", batchMs / 1000.0);
    return 0;
}
