// Figures for the image optimisers:
//   optimization_benchmark memory [folder]  peak memory of resizing (and compressing) a 20000 x 20000 JPEG
//   optimization_benchmark mixed [folder]   resize + compress of a folder of mixed photos, timed per file
//                                           against the vips command-line tool doing the same
//   optimization_benchmark photos FOLDER    the images of FOLDER (copies of them) optimised as the settings
//                                           say: total bytes and time for resize alone, compression alone,
//                                           both, and 100%, and how close a resized file stays (SSIM) to a
//                                           direct scaling of its original
// Without a folder a temporary one is used. Both need the `vips` program on the PATH for "mixed".
#include "common/Image.h"
#include "optimization/Encoder.h"
#include "optimization/ImageCompressor.h"
#include "optimization/ImageResizer.h"
#include "optimization/SourceQuality.h"
#include "tools/CommandLine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using glintra::ImageCompressor;
using glintra::ImageFormat;
using glintra::ImageResizer;
using vips::VImage;

// Side in pixels of the square JPEG the memory figure is measured on; at 3 bytes per pixel, 20000
// x 20000 decodes to 1200 MB.
constexpr int hugeSide = 20000;
// Bounding box, in pixels, for both width and height, used by our resize and passed to the vips
// tool as its width and height.
constexpr double limit = 2000;
// One quality for compression alone and for the encode a resize does, so the sizes and times in a
// row are comparable.
constexpr double sharedQuality = 0.8;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Casting to 8-bit and tagging the result as sRGB lets the savers write the float images built
// below as ordinary colour pictures.
VImage sRGB(const VImage& image)
{
    return image.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Smooth colour fields with grain: compresses like a photograph, unlike a flat gradient.
VImage photo(int width, int height, int seed)
{
    // The first band of xyz holds each pixel's column and the second its row, from which the
    // colour ramps below are built.
    const VImage xy = VImage::xyz(width, height);
    const VImage x = xy[0];
    const VImage y = xy[1];
    // Dividing by width / 255 maps the columns onto 0 to 255 (width 4000, column 2000 gives
    // 127.5), rows likewise, while the third band repeats its ramp every 256 pixels along the
    // diagonal.
    const VImage base = (x / (width / 255.0)).bandjoin(y / (height / 255.0)).bandjoin((x + y) % 256);
    // A fixed seed makes the grain, and so the encoded size, the same on every run.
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
    // Frames are stacked one above another; the page-height field then tells the savers where each
    // frame ends.
    VImage joined = sRGB(VImage::arrayjoin(pages, VImage::option()->set("across", 1)));
    joined.set(VIPS_META_PAGE_HEIGHT, height);
    // One delay of 80 per frame, and a loop count of 0, which GIF readers take as looping forever.
    joined.set("delay", std::vector<int>(static_cast<size_t>(frames), 80));
    joined.set("loop", 0);
    return joined;
}

// Starts this same program again with the given arguments and returns the child's peak resident
// set size from wait4, which Linux reports in kilobytes. The child's exit status goes into status.
long peakKilobytesOfChild(const QStringList& arguments, int* status)
{
    // The argument strings are all built before the fork, so the child only has to call execv, and
    // _exit if that fails.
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

// QCoreApplication's argument list has the program at index 0 and "run-one" at 1, so the step is
// at 2 and the file at 3.
int runOne(const QStringList& arguments)
{
    glintra::Image::initialiseVips();
    const QString what = arguments.at(2);
    // The idle child only initialises libvips, giving the baseline that the peaks of the other
    // steps are set beside.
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
    // Compression is measured on a copy made before any step runs, so it gets the full-size JPEG
    // whatever the resize does to huge.jpg.
    const QString copy = huge + QStringLiteral(".copy.jpg");
    QFile::copy(huge, copy);

    int status = 0;
    const long idle = peakKilobytesOfChild({ QStringLiteral("run-one"), QStringLiteral("idle") }, &status);
    std::printf("Peak resident memory of a process that only starts libvips: %ld MB\n", idle / 1024);
    // Each step runs in its own child process, so its peak is not mixed with the memory used to
    // make the JPEG or with the other step.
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
    QString resizeOptions; // the saver options our resize uses alone (not timed here)
    QString compressOptions; // our compression at 0.8, which a resize then writes at once
    // Appended as it stands to the source path given to the vips tool; "[n=-1]" makes it load
    // every page of an animated file.
    QString loadOptions;
};

// Runs the vips tool's thumbnail on the file, writing a sibling with the compression options and
// replacing the source with it. The returned time includes the replacement.
double timeCli(const QString& source, const Sample& sample)
{
    const QString extension = QFileInfo(source).suffix();
    const QString compressed = source + QStringLiteral(".compressed.") + extension;
    const auto start = std::chrono::steady_clock::now();
    // "--size down" only ever shrinks, so images already within the limit are just re-encoded.
    QProcess::execute(QStringLiteral("vips"),
        { QStringLiteral("thumbnail"), source + sample.loadOptions,
            compressed + QLatin1Char('[') + sample.compressOptions + QLatin1Char(']'), QString::number(limit),
            QStringLiteral("--height"), QString::number(limit), QStringLiteral("--size"), QStringLiteral("down") });
    QFile::remove(source);
    QFile::rename(compressed, source);
    return secondsSince(start);
}

int mixed(const QString& folder)
{
    const QDir dir(folder);
    // Each sample holds the file name, a function that writes the synthetic original, the
    // resize-alone saver options, the saver options our compression at 0.8 uses (given to the vips
    // tool) and the load options.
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
        // Every measurement starts from its own copy of the original, because each step rewrites
        // the file it is given.
        QFile::copy(original, compressedOnly);
        const QUrl compressedUrl = QUrl::fromLocalFile(compressedOnly);
        const qint64 compressedSize
            = compressor.compressImage(compressedUrl, *compressor.format(compressedUrl), sharedQuality).second;

        // Our resize + compression, then the vips tool doing the same on another copy.
        const QString ours = dir.filePath(QStringLiteral("ours-") + sample.name);
        QFile::copy(original, ours);
        const QUrl url = QUrl::fromLocalFile(ours);
        const auto start = std::chrono::steady_clock::now();
        // The scaled image is encoded once, at the compression's quality.
        const qint64 finalSize = resizer.resizeImage(url, limit, limit, sharedQuality)
            ? QFileInfo(ours).size()
            : compressor.compressImage(url, *compressor.format(url), sharedQuality).second;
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

// The mean structural similarity of two images of one size, on their brightness, with the usual
// 11-tap Gaussian window (sigma 1.5) and constants for 8-bit values.
double ssim(const VImage& a, const VImage& b)
{
    const auto grey = [](const VImage& image) {
        // Alpha is dropped by keeping the first three bands, which are then turned into one
        // brightness band; an image with fewer than three bands uses its first band as it is.
        VImage flat = image.bands() >= 3 ? image.extract_band(0, VImage::option()->set("n", 3)) : image[0];
        flat = flat.bands() == 3 ? flat.colourspace(VIPS_INTERPRETATION_B_W) : flat;
        return flat.cast(VIPS_FORMAT_FLOAT);
    };
    const VImage x = grey(a);
    const VImage y = grey(b);
    const auto blur = [](const VImage& image) {
        return image.gaussblur(1.5, VImage::option()->set("precision", VIPS_PRECISION_FLOAT));
    };
    // The Gaussian blurs give local means; subtracting the squared mean from the blurred square
    // gives local variance, and the same with the product gives covariance.
    const VImage mx = blur(x);
    const VImage my = blur(y);
    const VImage vx = blur(x * x) - mx * mx;
    const VImage vy = blur(y * y) - my * my;
    const VImage cxy = blur(x * y) - mx * my;
    // c1 = 2.55 squared = 6.5025 and c2 = 7.65 squared = 58.5225 keep the ratio stable where means
    // or variances are near zero.
    constexpr double c1 = (0.01 * 255) * (0.01 * 255);
    constexpr double c2 = (0.03 * 255) * (0.03 * 255);
    // For two identical images the numerator equals the denominator at every pixel, so the map is
    // 1 everywhere and the mean is 1.
    const VImage map = ((mx * my * 2 + c1) * (cxy * 2 + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2));
    return map.avg();
}

struct Setting {
    const char* name;
    bool resize;
    bool compress;
    double quality;
};

// One image as the pipeline treats it: resize first, written once at the compression's quality
// when compression is on; compression only when the resize wrote nothing.
void optimise(const QString& file, const Setting& setting, double side)
{
    const QUrl url = QUrl::fromLocalFile(file);
    ImageCompressor compressor;
    bool resized = false;
    try {
        if (setting.resize)
            resized = ImageResizer().resizeImage(
                url, side, side, setting.compress ? std::optional(setting.quality) : std::nullopt);
        if (setting.compress && !resized)
            if (const auto format = compressor.format(url)) compressor.compressImage(url, *format, setting.quality);
    } catch (const std::exception& error) {
        std::printf("  %s: %s\n", qPrintable(QFileInfo(file).fileName()), error.what());
    }
}

int photos(const QString& folder)
{
    constexpr double side = 1600;
    const QDir source(folder);
    // Names are sorted so rows print in the same order on every run.
    const QStringList names = source.entryList(QDir::Files, QDir::Name);
    QTemporaryDir scratch;
    std::printf(
        "%-22s %12s %10s %8s %5s %9s %9s %6s\n", "image", "bytes", "size", "type", "q", "resized", "grown", "SSIM");
    qint64 total = 0;
    // The resize alone first, image by image, with its quality figure.
    qint64 resizedTotal = 0;
    double resizeSeconds = 0;
    double lowestSsim = 1.0;
    const std::uint64_t resizeEncodesBefore = glintra::encodesSoFar();
    for (const QString& name : names) {
        const QString original = source.filePath(name);
        const auto header = glintra::readImageHeader(original);
        // Files whose header cannot be read are skipped here and in every setting below, so all
        // totals cover the same images.
        if (!header) continue;
        const QString copy = QDir(scratch.path()).filePath(name);
        // The old copy is removed first because QFile::copy does not overwrite an existing file.
        QFile::remove(copy);
        QFile::copy(original, copy);
        const qint64 before = QFileInfo(original).size();
        total += before;
        const auto start = std::chrono::steady_clock::now();
        // Resize only, with quality 1.0, which is ignored because compression is off.
        optimise(copy, { "resize", true, false, 1.0 }, side);
        resizeSeconds += secondsSince(start);
        const qint64 after = QFileInfo(copy).size();
        resizedTotal += after;
        // Against a direct scaling of the original to the same size, kept in memory.
        const VImage result = VImage::new_from_file(
            QFile::encodeName(copy).constData(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL))
                                  .copy_memory();
        // The reference is forced to the resized file's exact width and height so ssim() compares
        // images of one size.
        const VImage direct = VImage::thumbnail(QFile::encodeName(original).constData(), result.width(),
            VImage::option()->set("height", result.height())->set("size", VIPS_SIZE_FORCE))
                                  .colourspace(VIPS_INTERPRETATION_sRGB)
                                  .copy_memory();
        const double similarity = ssim(result, direct);
        lowestSsim = std::min(lowestSsim, similarity);
        const glintra::SourceQuality quality = glintra::sourceQualityOf(original);
        std::printf("%-22s %12lld %4dx%-5d %8s %5s %9lld %9s %6.4f\n", qPrintable(name), static_cast<long long>(before),
            header->width, header->height, qPrintable(QFileInfo(name).suffix()),
            quality.jpegQ ? qPrintable(QString::number(*quality.jpegQ)) : (quality.losslessWebp ? "lossl" : "-"),
            static_cast<long long>(after), after > before ? "GROWN" : "", similarity);
    }
    std::printf(
        "\n%-28s %14s %14s %8s %10s %8s\n", "setting", "bytes before", "bytes after", "after %", "seconds", "encodes");
    // The percentage is after over the original total: 4,000,000 bytes after from 10,000,000
    // before prints 40.0%.
    const auto report = [&](const char* name, qint64 after, double seconds, std::uint64_t encodes) {
        std::printf("%-28s %14lld %14lld %7.1f%% %10.2f %8llu\n", name, static_cast<long long>(total),
            static_cast<long long>(after), 100.0 * double(after) / double(total), seconds,
            static_cast<unsigned long long>(encodes));
    };
    // encodesSoFar() is a running count, so the difference over a pass gives the encodes that pass
    // did.
    report("resize 1600 alone", resizedTotal, resizeSeconds, glintra::encodesSoFar() - resizeEncodesBefore);
    const Setting settings[] = {
        { "compression 0.8 alone", false, true, 0.8 },
        { "resize 1600 + compression 0.8", true, true, 0.8 },
        { "compression 100%", false, true, 1.0 },
        { "resize 1600 + 100%", true, true, 1.0 },
    };
    for (const Setting& setting : settings) {
        qint64 after = 0;
        double seconds = 0;
        const std::uint64_t encodesBefore = glintra::encodesSoFar();
        for (const QString& name : names) {
            if (!glintra::readImageHeader(source.filePath(name))) continue;
            const QString copy = QDir(scratch.path()).filePath(name);
            // Each setting starts again from untouched copies of the originals, so no setting
            // works on another's output.
            QFile::remove(copy);
            QFile::copy(source.filePath(name), copy);
            const auto start = std::chrono::steady_clock::now();
            optimise(copy, setting, side);
            seconds += secondsSince(start);
            after += QFileInfo(copy).size();
        }
        report(setting.name, after, seconds, glintra::encodesSoFar() - encodesBefore);
    }
    std::printf("lowest SSIM of a resized file against a direct scaling of its original: %.4f\n", lowestSsim);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // "run-one WHAT FILE" is how the benchmark starts its own measured children.
    const glintra::tools::CommandLine line(argc, argv,
        "usage: optimization_benchmark memory|mixed [FOLDER] | photos FOLDER\n"
        "  memory  peak memory of resizing (and compressing) a 20000 x 20000 JPEG\n"
        "  mixed   resize + compress of a folder of mixed photos, timed per file against the vips\n"
        "          command-line tool doing the same (needs `vips` on the PATH)\n"
        "  photos  copies of the images in FOLDER optimised as the settings say: total bytes and time\n"
        "          for resize 1600 alone, compression 0.8 alone, both and 100%, and the SSIM of each\n"
        "          resized file against a direct scaling of its original\n"
        "Without FOLDER a temporary one is used (memory, mixed).\n",
        {}, 3, 1);
    const std::vector<std::string>& operands = line.operands();
    // A measured child is "run-one WHAT FILE", or "run-one idle" with no file.
    const bool child
        = operands[0] == "run-one" && (operands.size() == 3 || (operands.size() == 2 && operands[1] == "idle"));
    // Outside a child, only memory, mixed or photos is accepted, with at most a folder after it.
    if (!child
        && ((operands[0] != "memory" && operands[0] != "mixed" && operands[0] != "photos") || operands.size() > 2))
        line.fail("the first argument is memory, mixed or photos");
    if (operands[0] == "photos" && operands.size() != 2) line.fail("photos needs a FOLDER");
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (child) return runOne(arguments);
    glintra::Image::initialiseVips();
    // The temporary folder is deleted when main returns, after the chosen benchmark has finished
    // with it.
    QTemporaryDir temporary;
    // The folder comes after the command, at index 2 of the full argument list, whose index 0 is
    // the program.
    const QString folder = arguments.size() >= 3 ? arguments.at(2) : temporary.path();
    QDir().mkpath(folder);
    // photos() reads the images already in the folder, while memory() and mixed() write their own
    // files into it.
    if (arguments.at(1) == QLatin1String("photos")) return photos(folder);
    return arguments.at(1) == QLatin1String("memory") ? memory(folder) : mixed(folder);
}
