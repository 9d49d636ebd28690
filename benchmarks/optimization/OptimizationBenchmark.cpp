// Figures for the image optimisers:
//   optimization_benchmark memory [folder]  peak memory of resizing (and compressing) a 20000 x 20000 JPEG
//   optimization_benchmark mixed [folder]   resize + compress of a folder of mixed photos, timed per file
//                                           against the vips command-line tool doing the same
// Without a folder a temporary one is used. Both need the `vips` program on the PATH for "mixed".
#include "common/Image.h"
#include "optimization/ImageCompressor.h"
#include "optimization/ImageResizer.h"
#include "tools/CommandLine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using glintra::ImageCompressor;
using glintra::ImageFormat;
using glintra::ImageResizer;
using vips::VImage;

constexpr int hugeSide = 20000;
constexpr double limit = 2000;
constexpr double sharedQuality = 0.8;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

VImage sRGB(const VImage& image)
{
    return image.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Smooth colour fields with grain: compresses like a photograph, unlike a flat gradient.
VImage photo(int width, int height, int seed)
{
    const VImage xy = VImage::xyz(width, height);
    const VImage x = xy[0];
    const VImage y = xy[1];
    const VImage base = (x / (width / 255.0)).bandjoin(y / (height / 255.0)).bandjoin((x + y) % 256);
    const VImage grain = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 12.0)->set("seed", seed));
    return sRGB((base + grain).gaussblur(1.2));
}

VImage screenshot(int width, int height)
{
    const VImage xy = VImage::xyz(width, height);
    const VImage x = xy[0];
    const VImage y = xy[1];
    // Panels of flat colour with rows of "text" strokes.
    const VImage panel = ((x / 480) * 60 + 40).bandjoin((y / 270) * 50 + 60).bandjoin(200);
    const VImage strokes = (((y % 18) < 9) & ((x % 7) < 4) & ((x % 480) > 40)) * 0.6 + 0.4;
    return sRGB(panel * strokes);
}

VImage animation(int width, int height, int frames)
{
    std::vector<VImage> pages;
    for (int frame = 0; frame < frames; ++frame)
        pages.push_back((VImage::xyz(width, height)[0] + frame * 12) % 256 * std::vector<double> { 1.0, 0.5, 0.8 });
    VImage joined = sRGB(VImage::arrayjoin(pages, VImage::option()->set("across", 1)));
    joined.set(VIPS_META_PAGE_HEIGHT, height);
    joined.set("delay", std::vector<int>(static_cast<size_t>(frames), 80));
    joined.set("loop", 0);
    return joined;
}

long peakKilobytesOfChild(const QStringList& arguments, int* status)
{
    std::vector<QByteArray> storage { QFile::encodeName(QCoreApplication::applicationFilePath()) };
    for (const QString& argument : arguments)
        storage.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    rusage usage {};
    ::wait4(pid, status, 0, &usage);
    return usage.ru_maxrss;
}

int runOne(const QStringList& arguments)
{
    glintra::Image::initialiseVips();
    const QString what = arguments.at(2);
    if (what == QLatin1String("idle")) return 0;
    const QUrl url = QUrl::fromLocalFile(arguments.at(3));
    try {
        if (what == QLatin1String("resize")) ImageResizer().resizeImage(url, limit, limit);
        if (what == QLatin1String("compress")) ImageCompressor().compressImage(url, ImageFormat::jpeg, sharedQuality);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

int memory(const QString& folder)
{
    const QString huge = QDir(folder).filePath(QStringLiteral("huge.jpg"));
    std::printf("Making a %d x %d JPEG...\n", hugeSide, hugeSide);
    auto start = std::chrono::steady_clock::now();
    photo(hugeSide, hugeSide, 1).jpegsave(QFile::encodeName(huge).constData(), VImage::option()->set("Q", 85));
    std::printf("  %.1f s, %lld bytes (%.0f MB of pixels when decoded)\n", secondsSince(start),
        static_cast<long long>(QFileInfo(huge).size()), 3.0 * hugeSide * hugeSide / 1e6);
    const QString copy = huge + QStringLiteral(".copy.jpg");
    QFile::copy(huge, copy);

    int status = 0;
    const long idle = peakKilobytesOfChild({ QStringLiteral("run-one"), QStringLiteral("idle") }, &status);
    std::printf("Peak resident memory of a process that only starts libvips: %ld MB\n", idle / 1024);
    for (const char* step : { "resize", "compress" }) {
        const QString target = QLatin1String(step) == QLatin1String("resize") ? huge : copy;
        start = std::chrono::steady_clock::now();
        const long peak
            = peakKilobytesOfChild({ QStringLiteral("run-one"), QString::fromLatin1(step), target }, &status);
        std::printf("%-8s the %d x %d JPEG: peak resident memory %ld MB, %.1f s, exit %d\n", step, hugeSide, hugeSide,
            peak / 1024, secondsSince(start), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return 0;
}

struct Sample {
    QString name;
    std::function<void(const QString&)> make;
    QString resizeOptions; // the saver options our resize uses (quality 1.0)
    QString compressOptions; // and our compression at 0.8
    QString loadOptions;
};

double timeCli(const QString& source, const Sample& sample)
{
    const QString extension = QFileInfo(source).suffix();
    const QString scaled = source + QStringLiteral(".scaled.") + extension;
    const QString compressed = source + QStringLiteral(".compressed.") + extension;
    const auto start = std::chrono::steady_clock::now();
    QProcess::execute(QStringLiteral("vips"),
        { QStringLiteral("thumbnail"), source + sample.loadOptions,
            scaled + QLatin1Char('[') + sample.resizeOptions + QLatin1Char(']'), QString::number(limit),
            QStringLiteral("--height"), QString::number(limit), QStringLiteral("--size"), QStringLiteral("down") });
    QProcess::execute(QStringLiteral("vips"),
        { QStringLiteral("copy"), scaled + sample.loadOptions,
            compressed + QLatin1Char('[') + sample.compressOptions + QLatin1Char(']') });
    QFile::remove(source);
    QFile::rename(compressed, source);
    const double seconds = secondsSince(start);
    QFile::remove(scaled);
    return seconds;
}

int mixed(const QString& folder)
{
    const QDir dir(folder);
    const std::vector<Sample> samples {
        { "photo1.jpg",
            [](const QString& p) {
                photo(4000, 3000, 1).jpegsave(QFile::encodeName(p).constData(), VImage::option()->set("Q", 92));
            },
            "Q=100,optimize_coding,subsample_mode=off,strip", "Q=80,optimize_coding,strip", "" },
        { "photo2.jpg",
            [](const QString& p) {
                photo(4032, 3024, 2).jpegsave(QFile::encodeName(p).constData(), VImage::option()->set("Q", 85));
            },
            "Q=100,optimize_coding,subsample_mode=off,strip", "Q=80,optimize_coding,strip", "" },
        { "screen1.png", [](const QString& p) { screenshot(2560, 1440).pngsave(QFile::encodeName(p).constData()); },
            "strip", "palette,Q=80,strip", "" },
        { "screen2.png", [](const QString& p) { screenshot(3840, 2160).pngsave(QFile::encodeName(p).constData()); },
            "strip", "palette,Q=80,strip", "" },
        { "anim.gif", [](const QString& p) { animation(2400, 1350, 12).gifsave(QFile::encodeName(p).constData()); },
            "bitdepth=8,strip", "bitdepth=6,strip", "[n=-1]" },
        { "photo.heic",
            [](const QString& p) {
                photo(4032, 3024, 3).heifsave(QFile::encodeName(p).constData(), VImage::option()->set("Q", 60));
            },
            "Q=100,compression=hevc,subsample_mode=off,strip", "Q=80,compression=hevc,strip", "" },
        { "photo.webp",
            [](const QString& p) {
                photo(4000, 3000, 4).webpsave(QFile::encodeName(p).constData(), VImage::option()->set("Q", 90));
            },
            "lossless,strip", "Q=80,strip", "[n=-1]" },
    };

    ImageCompressor compressor;
    ImageResizer resizer;
    std::printf("%-12s %12s %12s %12s %12s %9s %9s %7s\n", "file", "original", "q0.8 only", "saved", "resize+q0.8",
        "ours s", "vips s", "ratio");
    double oursTotal = 0;
    double cliTotal = 0;
    for (const Sample& sample : samples) {
        const QString original = dir.filePath(QStringLiteral("original-") + sample.name);
        sample.make(original);
        const qint64 originalSize = QFileInfo(original).size();

        // Bytes saved by compression alone at 0.8.
        const QString compressedOnly = dir.filePath(QStringLiteral("compressed-") + sample.name);
        QFile::copy(original, compressedOnly);
        const QUrl compressedUrl = QUrl::fromLocalFile(compressedOnly);
        const qint64 compressedSize
            = compressor.compressImage(compressedUrl, *compressor.format(compressedUrl), sharedQuality).second;

        // Our resize + compression, then the vips tool doing the same on another copy.
        const QString ours = dir.filePath(QStringLiteral("ours-") + sample.name);
        QFile::copy(original, ours);
        const QUrl url = QUrl::fromLocalFile(ours);
        const auto start = std::chrono::steady_clock::now();
        resizer.resizeImage(url, limit, limit);
        const qint64 finalSize = compressor.compressImage(url, *compressor.format(url), sharedQuality).second;
        const double oursSeconds = secondsSince(start);

        const QString theirs = dir.filePath(QStringLiteral("vips-") + sample.name);
        QFile::copy(original, theirs);
        const double cliSeconds = timeCli(theirs, sample);
        oursTotal += oursSeconds;
        cliTotal += cliSeconds;
        std::printf("%-12s %12lld %12lld %11.1f%% %12lld %9.3f %9.3f %7.2f\n", qPrintable(sample.name),
            static_cast<long long>(originalSize), static_cast<long long>(compressedSize),
            100.0 * (1.0 - double(compressedSize) / double(originalSize)), static_cast<long long>(finalSize),
            oursSeconds, cliSeconds, oursSeconds / cliSeconds);
    }
    std::printf("%-12s %12s %12s %12s %12s %9.3f %9.3f %7.2f\n", "total", "", "", "", "", oursTotal, cliTotal,
        oursTotal / cliTotal);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // "run-one WHAT FILE" is how the benchmark starts its own measured children.
    const glintra::tools::CommandLine line(argc, argv,
        "usage: optimization_benchmark memory|mixed [FOLDER]\n"
        "  memory  peak memory of resizing (and compressing) a 20000 x 20000 JPEG\n"
        "  mixed   resize + compress of a folder of mixed photos, timed per file against the vips\n"
        "          command-line tool doing the same (needs `vips` on the PATH)\n"
        "Without FOLDER a temporary one is used.\n",
        {}, 3, 1);
    const std::vector<std::string>& operands = line.operands();
    const bool child
        = operands[0] == "run-one" && (operands.size() == 3 || (operands.size() == 2 && operands[1] == "idle"));
    if (!child && ((operands[0] != "memory" && operands[0] != "mixed") || operands.size() > 2))
        line.fail("the first argument is memory or mixed");
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (child) return runOne(arguments);
    glintra::Image::initialiseVips();
    QTemporaryDir temporary;
    const QString folder = arguments.size() >= 3 ? arguments.at(2) : temporary.path();
    QDir().mkpath(folder);
    return arguments.at(1) == QLatin1String("memory") ? memory(folder) : mixed(folder);
}
