#pragma once

// Small image files made in the test, and a child process for what must not run in the test
// process itself (file-size limits, another user).

#include "common/Image.h"
#include "tests/support/ImageFixtures.h"
#include "tests/support/TestEnvironment.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>
#include <vips/vips8>

#include <optional>
#include <string>
#include <vector>

namespace glintra::test {

// A colourful gradient: lossy encoders visibly change it, lossless ones do not.
inline vips::VImage gradient(int width, int height)
{
    Image::initialiseVips();
    const vips::VImage xy = vips::VImage::xyz(width, height);
    const vips::VImage x = xy[0];
    const vips::VImage y = xy[1];
    return ((x * 7) % 256)
        .bandjoin((y * 5) % 256)
        .bandjoin(((x + y) * 3) % 256)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The gradient with a photograph's grain: what makes lossy files of real photos far smaller
// than lossless ones.
inline vips::VImage grainyPhoto(int width, int height, double sigma = 10.0, int seed = 5)
{
    const vips::VImage grain
        = vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", sigma)->set("seed", seed)) - 128;
    return (gradient(width, height) + grain)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Frames of different flat colours stacked as one animated image.
inline vips::VImage animation(int width, int height, int frames)
{
    Image::initialiseVips();
    std::vector<vips::VImage> pages;
    for (int frame = 0; frame < frames; ++frame)
        pages.push_back(vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
            + std::vector<double> { frame * 80.0, 255.0 - frame * 80.0, 40.0 });
    vips::VImage joined = vips::VImage::arrayjoin(pages, vips::VImage::option()->set("across", 1))
                              .cast(VIPS_FORMAT_UCHAR)
                              .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    joined.set(VIPS_META_PAGE_HEIGHT, height);
    joined.set("delay", std::vector<int>(static_cast<size_t>(frames), 100));
    joined.set("loop", 0);
    return joined;
}

// Writes with the saver the name suggests, or the one named by `saver` (options in the string).
inline void save(const vips::VImage& image, const QString& path, const char* saverOptions = "")
{
    image.write_to_file((QFile::encodeName(path) + saverOptions).constData());
}

inline QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// An image decoded afresh from the file's bytes (file loads are cached by name in libvips).
inline vips::VImage reload(const QString& path, const char* options = "")
{
    const QByteArray bytes = contents(path);
    return vips::VImage::new_from_buffer(bytes.constData(), static_cast<size_t>(bytes.size()), options).copy_memory();
}

// The width the file's header gives, without decoding a pixel.
inline int headerWidth(const QString& path)
{
    const QByteArray bytes = contents(path);
    return vips::VImage::new_from_buffer(bytes.constData(), static_cast<size_t>(bytes.size()), "").width();
}

// The loader that reads the file, without its "_buffer" ending ("jpegload", "magickload").
inline std::string loaderOf(const QString& path)
{
    const std::string loader = reload(path).get_string("vips-loader");
    return loader.substr(0, loader.find('_'));
}

inline int pagesOf(const QString& path)
{
    const vips::VImage image = reload(path);
    return image.get_typeof("n-pages") != 0 ? image.get_int("n-pages") : 1;
}

// Files whose names end in ".temp" (ours would be "<name>.temp" or "<name>.<n>.temp").
inline QStringList temporaryFiles(const QString& folder)
{
    return QDir(folder).entryList({ QStringLiteral("*.temp") }, QDir::Files | QDir::Hidden);
}

inline bool samePixels(const vips::VImage& a, const vips::VImage& b)
{
    if (a.width() != b.width() || a.height() != b.height() || a.bands() != b.bands()) return false;
    return (a.cast(VIPS_FORMAT_INT) - b.cast(VIPS_FORMAT_INT)).abs().max() == 0.0;
}

struct ChildLimits {
    std::optional<long> fileSizeBytes; // RLIMIT_FSIZE, with SIGXFSZ ignored so writes fail instead
    bool asOtherUser = false; // "nobody", when we are root (so permissions bite)
    bool killedAtLimit = false; // SIGXFSZ kills the child in the middle of its write
};

// Runs optimize_file_child with the arguments; its exit status.
int runChild(const QStringList& arguments, const ChildLimits& limits = {});

bool isRoot();
// The id that runChild(asOtherUser) runs as.
constexpr unsigned otherUserId = 65534;

} // namespace glintra::test
