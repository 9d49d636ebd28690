/*
 * Drives ImageCompressor on real files written with libvips into a fresh temporary folder for each
 * test, checking format detection by extension, the stored quality setting, the encoder settings
 * derived from a quality or a source, and in-place rewrites. Each rewrite test saves a source with
 * chosen save options, records its bytes, calls compressImage, and compares the returned before
 * and after sizes with the file on disk, along with pixels, loader, metadata and any leftover
 * temporary files. Settings are reset before each test, so a stored quality never carries over.
 * Failures are read back as the CompressionError case that was thrown.
 */
#include "optimization/ImageCompressor.h"
#include "optimization/Encoder.h"
#include "tests/optimization/OptimizationTestSupport.h"

#include "common/Settings.h"

#include <QDateTime>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <system_error>

namespace glintra {
namespace {

using test::contents;
using test::gradient;
using test::reload;
using test::temporaryFiles;

// Each test gets its own folder and compressor; the folder and everything in it go away with the
// fixture.
class ImageCompressorTest : public ::testing::Test {
protected:
    // Clears stored settings so that, for example, the 0.55 JPEG quality set in one test never
    // reaches another.
    void SetUp() override { test::resetSettings(); }

    QString path(const QString& name) const { return folder.filePath(name); }
    static QUrl url(const QString& path) { return QUrl::fromLocalFile(path); }

    // Returns the case of the thrown CompressionError; other exception types propagate, and when
    // nothing is thrown it records a non-fatal failure and returns unsupportedFormat.
    CompressionError::Case failureOf(const QString& file, ImageFormat format, double quality = 0.8) const
    {
        try {
            compressor.compressImage(url(file), format, quality);
        } catch (const CompressionError& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "no error for " << file.toStdString();
        return CompressionError::Case::unsupportedFormat;
    }

    QTemporaryDir folder;
    ImageCompressor compressor;
};

// Only the URL's name matters here; the files do not exist. Matching ignores case and looks only
// at the last suffix, so "photo.jpg.zip" has no format, while TIFF, BMP and a name without a
// suffix are unsupported.
TEST_F(ImageCompressorTest, FormatComesFromTheLowerCasedExtension)
{
    const struct {
        const char* name;
        std::optional<ImageFormat> format;
    } cases[] = {
        { "photo.JPG", ImageFormat::jpeg },
        { "photo.jpeg", ImageFormat::jpeg },
        { "photo.png", ImageFormat::png },
        { "photo.gif", ImageFormat::gif },
        { "photo.heic", ImageFormat::heif },
        { "photo.HEIF", ImageFormat::heif },
        { "photo.webp", ImageFormat::webp },
        { "photo.tiff", std::nullopt },
        { "photo.bmp", std::nullopt },
        { "photo", std::nullopt },
        { "photo.jpg.zip", std::nullopt },
        { "my photo.Jpeg", ImageFormat::jpeg },
    };
    for (const auto& c : cases)
        EXPECT_EQ(compressor.format(url(QStringLiteral("/pictures/") + QString::fromUtf8(c.name))), c.format) << c.name;
}

// Unset gives 1.0, and a stored 0.0 also gives 1.0, so zero counts as unset; a JPEG setting leaves
// the other formats at 1.0.
TEST_F(ImageCompressorTest, QualityIsTheStoredNumberOrOneWhenUnset)
{
    EXPECT_EQ(compressor.quality(ImageFormat::jpeg), 1.0);
    Settings::setValue(keys::jpegQuality, 0.55);
    EXPECT_EQ(compressor.quality(ImageFormat::jpeg), 0.55);
    EXPECT_EQ(compressor.quality(ImageFormat::png), 1.0);
    Settings::setValue(keys::webpQuality, 0.0);
    EXPECT_EQ(compressor.quality(ImageFormat::webp), 1.0);
    Settings::setValue(keys::gifQuality, 0.3);
    EXPECT_EQ(compressor.quality(ImageFormat::gif), 0.3);
}

TEST_F(ImageCompressorTest, EncoderSettingsAtFullAndReducedQuality)
{
    // Builds an expected EncoderSettings; the subsampling flag maps true to automatic and false to
    // off.
    const auto settings
        = [](Encoding encoding, std::optional<int> q, bool lossless, bool palette, bool subsampling, int gifBits) {
              return EncoderSettings { encoding, q, lossless, palette,
                  subsampling ? ChromaSubsampling::automatic : ChromaSubsampling::off, gifBits };
          };
    // Worked numbers: quality 0.8 becomes 80 and 0.1 becomes 10 for the quality-driven encoders,
    // and 1.5 is treated like 1.0. PNG switches to a palette below 1.0. GIF never gets a quality
    // but loses palette bits instead: 8 at 1.0, 6 at 0.8, 4 at 0.5, 1 at 0.1.
    const struct {
        Encoding encoding;
        double quality;
        EncoderSettings expected;
    } cases[] = {
        // At 1.0 WebP is lossless and PNG stays in full colour, GIF keeps its full palette;
        // JPEG and HEIF get no quality (the compressor leaves them alone then).
        { Encoding::jpeg, 1.0, settings(Encoding::jpeg, std::nullopt, false, false, true, 8) },
        { Encoding::heif, 1.0, settings(Encoding::heif, std::nullopt, false, false, true, 8) },
        { Encoding::png, 1.0, settings(Encoding::png, std::nullopt, true, false, true, 8) },
        { Encoding::webp, 1.0, settings(Encoding::webp, std::nullopt, true, false, true, 8) },
        { Encoding::gif, 1.0, settings(Encoding::gif, std::nullopt, false, false, true, 8) },
        { Encoding::jpeg, 1.5, settings(Encoding::jpeg, std::nullopt, false, false, true, 8) },
        { Encoding::jpeg, 0.8, settings(Encoding::jpeg, 80, false, false, true, 8) },
        { Encoding::heif, 0.8, settings(Encoding::heif, 80, false, false, true, 8) },
        { Encoding::png, 0.8, settings(Encoding::png, 80, false, true, true, 8) },
        { Encoding::webp, 0.8, settings(Encoding::webp, 80, false, false, true, 8) },
        { Encoding::gif, 0.8, settings(Encoding::gif, std::nullopt, false, false, true, 6) },
        { Encoding::gif, 0.5, settings(Encoding::gif, std::nullopt, false, false, true, 4) },
        { Encoding::gif, 0.1, settings(Encoding::gif, std::nullopt, false, false, true, 1) },
        { Encoding::jpeg, 0.1, settings(Encoding::jpeg, 10, false, false, true, 8) },
    };
    // The encoding is printed as an integer because the enum has no printer of its own.
    for (const auto& c : cases)
        EXPECT_EQ(encoderSettings(c.encoding, c.quality), c.expected)
            << static_cast<int>(c.encoding) << " at " << c.quality;

    // The resizer's writes when no compression follows: the source's look, never lossless
    // from a lossy file; and the second, smaller try for the lossy types.
    const auto subsampled = [](std::optional<int> q, ChromaSubsampling subsampling) {
        EncoderSettings jpeg { Encoding::jpeg, q, false, false, subsampling, 8 };
        return jpeg;
    };
    // Source 85 with the second flag set keeps subsampling on and its smaller try drops to 85;
    // source 98 without it turns subsampling off and stays at 95 on both tries; an unknown source
    // gets automatic subsampling, 95 and then 75.
    const SourceQuality jpeg85 { 85, true, false };
    const SourceQuality jpeg98 { 98, false, false };
    const SourceQuality unknown {};
    const SourceQuality losslessWebp { std::nullopt, false, true };
    // No smaller try exists for lossless outputs (PNG, GIF, TIFF, BMP and WebP from a lossless
    // source), while HEIF goes from 85 to 60 and lossy WebP from 95 to 75.
    const struct {
        Encoding encoding;
        SourceQuality source;
        EncoderSettings expected;
        std::optional<EncoderSettings> smaller;
    } resized[] = {
        { Encoding::jpeg, jpeg85, subsampled(95, ChromaSubsampling::on), subsampled(85, ChromaSubsampling::on) },
        { Encoding::jpeg, jpeg98, subsampled(95, ChromaSubsampling::off), subsampled(95, ChromaSubsampling::off) },
        { Encoding::jpeg, unknown, subsampled(95, ChromaSubsampling::automatic),
            subsampled(75, ChromaSubsampling::automatic) },
        { Encoding::heif, unknown, settings(Encoding::heif, 85, false, false, true, 8),
            settings(Encoding::heif, 60, false, false, true, 8) },
        { Encoding::webp, unknown, settings(Encoding::webp, 95, false, false, true, 8),
            settings(Encoding::webp, 75, false, false, true, 8) },
        { Encoding::webp, losslessWebp, settings(Encoding::webp, std::nullopt, true, false, true, 8), std::nullopt },
        { Encoding::png, unknown, settings(Encoding::png, std::nullopt, true, false, true, 8), std::nullopt },
        { Encoding::gif, unknown, settings(Encoding::gif, std::nullopt, false, false, true, 8), std::nullopt },
        { Encoding::tiff, unknown, settings(Encoding::tiff, std::nullopt, true, false, true, 8), std::nullopt },
        { Encoding::bmp, unknown, settings(Encoding::bmp, std::nullopt, true, false, true, 8), std::nullopt },
    };
    for (const auto& c : resized) {
        EXPECT_EQ(resizeSettings(c.encoding, c.source), c.expected) << static_cast<int>(c.encoding);
        EXPECT_EQ(smallerResizeSettings(c.encoding, c.source), c.smaller) << static_cast<int>(c.encoding);
    }
}

TEST_F(ImageCompressorTest, RewritesEveryFormatInPlaceAndReportsTheSizes)
{
    // Each source is stored generously (top quality, lossless or uncompressed), so its
    // re-encode is smaller and replaces it.
    const struct {
        const char* name;
        const char* saved;
        ImageFormat format;
        double quality;
        const char* loader;
        bool pixelExact;
    } cases[] = {
        { "a.jpg", "[Q=100]", ImageFormat::jpeg, 0.8, "jpegload", false },
        { "c.png", "[compression=0]", ImageFormat::png, 0.8, "pngload", false },
        { "d.png", "[compression=0]", ImageFormat::png, 1.0, "pngload", true },
        { "e.gif", "", ImageFormat::gif, 0.5, "gifload", false },
        { "f.heic", "[lossless]", ImageFormat::heif, 0.8, "heifload", false },
        { "h.webp", "[lossless]", ImageFormat::webp, 0.8, "webpload", false },
        { "i.webp", "[lossless,effort=0]", ImageFormat::webp, 1.0, "webpload", true },
    };
    // Grain, as photographs have: a lossless WebP of a plain gradient is smaller than any lossy one.
    const vips::VImage source = test::grainyPhoto(96, 64, 12.0, 7);
    // Every case writes over the same folder's files, so the final check covers temporary files
    // from all seven rewrites.
    for (const auto& c : cases) {
        const QString file = path(QString::fromLatin1(c.name));
        test::save(source, file, c.saved);
        const QByteArray before = contents(file);
        // copy_memory renders the pixels into memory now, so the later comparison is against the
        // old file's content and not whatever the file holds after the rewrite.
        const vips::VImage pixelsBefore = reload(file).copy_memory();

        // The pair is the size before and the size after the rewrite, in bytes.
        const auto [sizeBefore, sizeAfter] = compressor.compressImage(url(file), c.format, c.quality);

        EXPECT_EQ(sizeBefore, before.size()) << c.name;
        EXPECT_EQ(sizeAfter, QFileInfo(file).size()) << c.name;
        EXPECT_LT(sizeAfter, sizeBefore) << c.name;
        const vips::VImage result = reload(file);
        // The format must survive the rewrite: a .png still loads through pngload, a .webp through
        // webpload.
        EXPECT_EQ(test::loaderOf(file), std::string(c.loader)) << c.name;
        EXPECT_EQ(result.width(), 96) << c.name;
        EXPECT_EQ(result.height(), 64) << c.name;
        // get_typeof returns 0 for an absent field, so no ICC profile may remain.
        EXPECT_EQ(result.get_typeof(VIPS_META_ICC_NAME), 0u) << c.name;
        // At 1.0, lossless PNG and WebP keep every pixel; at reduced quality the pixels must
        // change.
        if (c.pixelExact)
            EXPECT_TRUE(test::samePixels(result, pixelsBefore)) << c.name;
        else
            EXPECT_FALSE(test::samePixels(result, pixelsBefore)) << c.name;
    }
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty());
}

// At quality 1.0 these lossy files keep their exact bytes and size, whatever quality they were
// saved with.
TEST_F(ImageCompressorTest, FullQualityLeavesLossyFilesAsTheyAre)
{
    const vips::VImage photo = test::grainyPhoto(160, 120, 12.0, 3);
    const struct {
        const char* name;
        const char* saved;
    } cases[] = {
        { "generous.jpg", "[Q=100]" },
        { "usual.jpeg", "[Q=85]" },
        { "phone.heic", "" },
        { "web.webp", "[Q=95]" },
    };
    for (const auto& c : cases) {
        const QString file = path(QString::fromLatin1(c.name));
        test::save(photo, file, c.saved);
        const QByteArray before = contents(file);
        // The format comes from the file name; ASSERT stops the test if none is found, since it is
        // dereferenced below.
        const auto format = compressor.format(url(file));
        ASSERT_TRUE(format) << c.name;
        const auto [sizeBefore, sizeAfter] = compressor.compressImage(url(file), *format, 1.0);
        EXPECT_EQ(sizeAfter, sizeBefore) << c.name;
        EXPECT_EQ(contents(file), before) << c.name;
    }
}

TEST_F(ImageCompressorTest, ReducedQualityShrinksLossyFormats)
{
    const vips::VImage source = gradient(320, 240);
    // Both copies start as the same encoding of the same gradient; the one rewritten at 0.5 must
    // end smaller than the one at 1.0.
    for (const char* name : { "q.png", "q.jpg", "q.webp" }) {
        const QString full = path(QStringLiteral("full-") + QString::fromLatin1(name));
        const QString reduced = path(QStringLiteral("reduced-") + QString::fromLatin1(name));
        test::save(source, full);
        test::save(source, reduced);
        const auto format = compressor.format(url(full));
        // second is the size after the rewrite.
        const qint64 fullSize = compressor.compressImage(url(full), *format, 1.0).second;
        const qint64 reducedSize = compressor.compressImage(url(reduced), *format, 0.5).second;
        EXPECT_LT(reducedSize, fullSize) << name;
    }
    // A quantised PNG holds a palette, a lossless one does not.
    EXPECT_NE(reload(path("reduced-q.png")).get_typeof("palette-bit-depth"), 0u);
    EXPECT_EQ(reload(path("full-q.png")).get_typeof("palette-bit-depth"), 0u);
}

// Low-quality lossy files and a tightly packed palette screenshot must come out byte-identical
// with their old time stamp, while a Q=100 JPEG at 0.6 and an uncompressed PNG must shrink and be
// replaced.
TEST_F(ImageCompressorTest, AResultThatIsNotSmallerLeavesTheFileUntouched)
{
    const vips::VImage photo = gradient(200, 160);
    // A flat screenshot: a palette PNG that libvips' best compression can only match or grow.
    const vips::VImage screenshot = (vips::VImage::black(300, 200, vips::VImage::option()->set("bands", 3))
        + std::vector<double> { 30, 120, 220 })
                                        .cast(VIPS_FORMAT_UCHAR)
                                        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const struct {
        const char* name;
        vips::VImage source;
        const char* saved;
        ImageFormat format;
        double quality;
        bool shrinks;
    } cases[] = {
        { "low.jpg", photo, "[Q=20]", ImageFormat::jpeg, 0.9, false },
        { "low-default.jpg", photo, "[Q=20]", ImageFormat::jpeg, 1.0, false },
        { "screenshot.png", screenshot, "[compression=9,palette,bitdepth=2]", ImageFormat::png, 0.8, false },
        { "screenshot-full.png", screenshot, "[compression=9,palette,bitdepth=2]", ImageFormat::png, 1.0, false },
        { "low.heic", photo, "[Q=10]", ImageFormat::heif, 1.0, false },
        { "low.webp", photo, "[Q=10]", ImageFormat::webp, 1.0, false },
        { "high.jpg", photo, "[Q=100]", ImageFormat::jpeg, 0.6, true },
        { "raw.png", photo, "[compression=0]", ImageFormat::png, 1.0, true },
    };
    for (const auto& c : cases) {
        const QString file = path(QString::fromLatin1(c.name));
        test::save(c.source, file, c.saved);
        // An old time stamp, so that any write would show.
        const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-3);
        {
            // Scoped so that the handle closes before the compressor runs; QFile needs an open
            // file to set its time, and opening for read and write leaves the bytes as they are.
            QFile touch(file);
            ASSERT_TRUE(touch.open(QIODevice::ReadWrite));
            ASSERT_TRUE(touch.setFileTime(old, QFileDevice::FileModificationTime));
        }
        const QByteArray before = contents(file);
        const qint64 original = before.size();

        const auto [sizeBefore, sizeAfter] = compressor.compressImage(url(file), c.format, c.quality);

        EXPECT_EQ(sizeBefore, original) << c.name;
        // A shrunk file must match the reported size on disk and hold new bytes.
        if (c.shrinks) {
            EXPECT_LT(sizeAfter, original) << c.name;
            EXPECT_EQ(QFileInfo(file).size(), sizeAfter) << c.name;
            EXPECT_NE(contents(file), before) << c.name;
        } else {
            EXPECT_EQ(sizeAfter, original) << c.name;
            EXPECT_EQ(contents(file), before) << c.name;
            EXPECT_EQ(QFileInfo(file).lastModified(), old) << c.name;
        }
    }
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty());
}

// Missing files give fileNotFound; text, empty files and an oversized header give invalidImage; a
// truncated JPEG and animation bytes under a .jpg name give compressionFailed. Each file must keep
// its bytes, and no temporary file may be left.
TEST_F(ImageCompressorTest, FailuresLeaveTheFileAloneAndNoTemporaryFile)
{
    const QString text = path("notes.png");
    test::writeBytes(text, "just some words");
    const QString empty = path("empty.jpg");
    test::writeBytes(empty, {});
    const QString truncated = path("truncated.jpg");
    {
        test::save(gradient(400, 300), path("whole.jpg"));
        const QByteArray whole = contents(path("whole.jpg"));
        // The first half of a valid JPEG's bytes.
        test::writeBytes(truncated, whole.left(whole.size() / 2));
    }
    // A PNG whose header claims 100000 x 100000 pixels: refused before anything is decoded.
    const QString bomb = path("bomb.png");
    test::writeBytes(bomb, test::pngHeaderClaiming(100000, 100000));
    // The header reads back as 100000 wide, so the failure comes from the size alone.
    ASSERT_EQ(test::headerWidth(bomb), 100000); // a well-formed header: only the size is at fault
    // An animation cannot be kept as JPEG: it is left as it is.
    const QString animatedJpeg = path("animated.jpg");
    test::save(test::animation(40, 30, 3), path("animated.gif"));
    // GIF animation bytes under a .jpg name: the name asks for JPEG, the content has several
    // frames.
    QFile::copy(path("animated.gif"), animatedJpeg);

    const struct {
        QString file;
        ImageFormat format;
        CompressionError::Case expected;
    } cases[] = {
        { path("missing.jpg"), ImageFormat::jpeg, CompressionError::Case::fileNotFound },
        { text, ImageFormat::png, CompressionError::Case::invalidImage },
        { empty, ImageFormat::jpeg, CompressionError::Case::invalidImage },
        { bomb, ImageFormat::png, CompressionError::Case::invalidImage },
        { truncated, ImageFormat::jpeg, CompressionError::Case::compressionFailed },
        { animatedJpeg, ImageFormat::jpeg, CompressionError::Case::compressionFailed },
    };
    for (const auto& c : cases) {
        const QByteArray before = contents(c.file);
        EXPECT_EQ(failureOf(c.file, c.format), c.expected) << c.file.toStdString();
        EXPECT_EQ(contents(c.file), before) << c.file.toStdString();
    }
    // On failure, the leftover names are printed.
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty()) << temporaryFiles(folder.path()).join(' ').toStdString();
}

// Each case must give the same text through errorDescription and what(), and two errors with the
// same case must compare equal.
TEST_F(ImageCompressorTest, ErrorTexts)
{
    const struct {
        CompressionError::Case errorCase;
        const char* text;
    } cases[] = {
        { CompressionError::Case::fileNotFound, "Image file not found" },
        { CompressionError::Case::fileNotWritable, "Image file is not writable" },
        { CompressionError::Case::invalidImage, "Invalid or corrupted image" },
        { CompressionError::Case::destinationCreationFailed, "Failed to create compression destination" },
        { CompressionError::Case::imageRenderingFailed, "Failed to render image for compression" },
        { CompressionError::Case::compressionFailed, "Image compression failed" },
        { CompressionError::Case::unsupportedFormat, "Unsupported image format" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompressionError(c.errorCase).errorDescription(), QString::fromLatin1(c.text));
        EXPECT_STREQ(CompressionError(c.errorCase).what(), c.text);
    }
    EXPECT_EQ(
        CompressionError(CompressionError::Case::invalidImage), CompressionError(CompressionError::Case::invalidImage));
}

// Compresses through a symbolic link inside a folder whose name has quotes, an apostrophe and
// non-ASCII letters. The link must stay a link while its target gets new bytes, the target keeps
// mode 0640, and a user's own ".temp" file beside it must survive untouched as the only temporary
// file there.
TEST_F(ImageCompressorTest, KeepsAUsersTemporaryFilePermissionsAndSymbolicLinks)
{
    QDir(folder.path()).mkdir(QStringLiteral("my \"odd\" földer's"));
    const QString file = path(QStringLiteral("my \"odd\" földer's/ph'oto ü.jpg"));
    test::save(gradient(120, 80), file);
    // encodeName gives the file name in the local file-system encoding that chmod and stat expect.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
    const QString usersTemporary = file + QStringLiteral(".temp");
    test::writeBytes(usersTemporary, "keep me");
    const QString link = path("link.jpg");
    ASSERT_TRUE(QFile::link(file, link));
    const QByteArray before = contents(file);

    compressor.compressImage(url(link), ImageFormat::jpeg, 0.5);

    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_NE(contents(file), before);
    EXPECT_EQ(contents(usersTemporary), QByteArray("keep me"));
    EXPECT_EQ(temporaryFiles(QFileInfo(file).absolutePath()), QStringList { QFileInfo(usersTemporary).fileName() });
    struct stat status { };
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &status), 0);
    // Masking with 07777 drops the file-type bits and leaves only permission and special bits.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(ImageCompressorTest, OrientationIsTurnedIntoThePixels)
{
    // Stored 80 wide and 20 high, shown turned a quarter to the right: 20 wide, 80 high.
    vips::VImage stored = gradient(80, 20).copy();
    // copy() gives an image of its own whose metadata can be changed; orientation 6 is what the
    // test treats as a quarter turn to the right.
    stored.set("orientation", 6);
    const QString file = path("phone.jpg");
    test::save(stored, file, "[Q=100]");
    ASSERT_EQ(reload(file).get_int("orientation"), 6);

    compressor.compressImage(url(file), ImageFormat::jpeg, 0.9);

    const vips::VImage result = reload(file);
    EXPECT_EQ(result.width(), 20);
    EXPECT_EQ(result.height(), 80);
    // Either no orientation tag or the value 1 is accepted, since both mean the pixels need no
    // further turn.
    EXPECT_TRUE(result.get_typeof("orientation") == 0 || result.get_int("orientation") == 1);
}

TEST_F(ImageCompressorTest, AnimationsKeepEveryFrame)
{
    // Three frames must survive in both formats, each with a delay of 100; "n=-1" loads every
    // frame.
    for (const char* name : { "moving.gif", "moving.webp" }) {
        const QString file = path(QString::fromLatin1(name));
        test::save(test::animation(60, 40, 3), file);
        const auto format = compressor.format(url(file));
        compressor.compressImage(url(file), *format, 0.8);
        EXPECT_EQ(test::pagesOf(file), 3) << name;
        const vips::VImage all = reload(file, "n=-1");
        EXPECT_EQ(all.get_array_int("delay"), std::vector<int>(3, 100)) << name;
    }
}

TEST_F(ImageCompressorTest, GifAtFullQualityKeepsItsColours)
{
    const QString file = path("flat.gif");
    const vips::VImage source = test::animation(50, 50, 1);
    test::save(source, file);
    compressor.compressImage(url(file), ImageFormat::gif, 1.0);
    // Only the first three bands are compared, so any extra band from reloading the GIF is
    // ignored.
    EXPECT_TRUE(test::samePixels(reload(file).extract_band(0, vips::VImage::option()->set("n", 3)), source));
}

TEST_F(ImageCompressorTest, ColourIsConvertedToSrgbWithoutAProfile)
{
    const QString file = path("wide.png");
    const vips::VImage source = gradient(64, 64);
    // Saved with the pixels converted to P3 and a profile embedded, which the assertion below
    // confirms.
    test::save(
        source.icc_transform("p3", vips::VImage::option()->set("input_profile", "srgb")), file, "[compression=0]");
    ASSERT_NE(reload(file).get_typeof(VIPS_META_ICC_NAME), 0u);

    compressor.compressImage(url(file), ImageFormat::png, 1.0);

    const vips::VImage result = reload(file);
    EXPECT_EQ(result.get_typeof(VIPS_META_ICC_NAME), 0u);
    // Back in sRGB the pixels are close to the original ones again.
    EXPECT_LT((result.cast(VIPS_FORMAT_INT) - source.cast(VIPS_FORMAT_INT)).abs().avg(), 4.0);
}

} // namespace
} // namespace glintra
