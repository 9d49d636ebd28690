/*
 * Tests ImageResizer, which rewrites an image file in place so that it fits a maximum width and
 * height. It also tests sourceQualityOf, which reads the encoding quality back from a file's
 * headers. Each test saves fixtures with the shared test helpers into a fresh temporary folder and
 * calls resizeImage on the file's local URL. It then reloads the file to check its size, loader,
 * frames and quality, and checks that no temporary sibling file stays behind. Failures are checked
 * through the ResizeError case that is thrown and by comparing the file's bytes before and after
 * the call.
 */
#include "optimization/ImageResizer.h"
#include "optimization/Encoder.h"
#include "optimization/SourceQuality.h"
#include "tests/optimization/OptimizationTestSupport.h"

#include "common/Settings.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace glintra {
namespace {

using test::contents;
using test::gradient;
using test::grainyPhoto;
using test::reload;
using test::temporaryFiles;

class ImageResizerTest : public ::testing::Test {
protected:
    // Settings are reset before every test so that a value written by one test, such as
    // maxImageWidth, never leaks into the next; the first test relies on the 2000 x 2000 defaults.
    void SetUp() override { test::resetSettings(); }

    // Every fixture file lives in the fixture's QTemporaryDir, which deletes itself and its
    // contents when the fixture is destroyed.
    QString path(const QString& name) const { return folder.filePath(name); }
    // resizeImage takes a URL, so every local path is wrapped before the call.
    static QUrl url(const QString& path) { return QUrl::fromLocalFile(path); }

    QTemporaryDir folder;
    // gtest builds a new fixture for each test, so each test gets its own resizer.
    ImageResizer resizer;
};

TEST_F(ImageResizerTest, MaximumDimensionsComeFromTheSettings)
{
    // With nothing set, both limits default to 2000.
    EXPECT_EQ(resizer.maxDimensions(), std::make_pair(2000.0, 2000.0));
    Settings::setValue(keys::maxImageWidth, 1200);
    EXPECT_EQ(resizer.maxDimensions(), std::make_pair(1200.0, 2000.0));
    // A height of 0 counts as unset: the 2000 default stays in force instead of a zero limit.
    Settings::setValue(keys::maxImageHeight, 0);
    EXPECT_EQ(resizer.maxDimensions(), std::make_pair(1200.0, 2000.0));
    Settings::setValue(keys::maxImageHeight, 640);
    EXPECT_EQ(resizer.maxDimensions(), std::make_pair(1200.0, 640.0));
}

TEST_F(ImageResizerTest, ScalesDownToFitKeepingTheAspectRatio)
{
    // Each case fits the image into 2000 x 2000 with one factor for both sides, e.g. 4000 x 1000
    // takes the factor 0.5 and becomes 2000 x 500, and 1000 x 3000 takes 2000 / 3000 and becomes
    // 666.67, rounded to 667, by 2000.
    const struct {
        int width, height;
        int expectedWidth, expectedHeight;
    } cases[] = {
        { 4000, 1000, 2000, 500 },
        { 1000, 3000, 667, 2000 }, // 666.7 before rounding
        { 2001, 10, 2000, 10 }, // scaled by 2000 / 2001
        { 2500, 2500, 2000, 2000 },
    };
    for (const auto& c : cases) {
        const QString file = path(QStringLiteral("%1x%2.png").arg(c.width).arg(c.height));
        test::save(gradient(c.width, c.height), file);
        // The limits are passed in explicitly here rather than read from the settings.
        resizer.resizeImage(url(file), 2000, 2000);
        const vips::VImage result = reload(file);
        EXPECT_EQ(result.width(), c.expectedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(result.height(), c.expectedHeight) << c.width << "x" << c.height;
    }
    // The rewrite goes through a temporary file next to the target, and none may remain after
    // success.
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty());
}

TEST_F(ImageResizerTest, ImagesWithinTheLimitsAreNotTouched)
{
    // 2000 sits exactly on the limit: a side equal to the limit is not scaled, so the file is not
    // rewritten.
    for (const int side : { 100, 2000 }) {
        const QString file = path(QStringLiteral("square%1.jpg").arg(side));
        test::save(gradient(side, side), file);
        const QByteArray before = contents(file);
        // The modification time is checked as well, so a rewrite that happened to produce the same
        // bytes would still be caught.
        const QDateTime modified = QFileInfo(file).lastModified();
        resizer.resizeImage(url(file), 2000, 2000);
        EXPECT_EQ(contents(file), before);
        EXPECT_EQ(QFileInfo(file).lastModified(), modified);
    }
}

// The cases show that the extension decides the written type without regard to case (".JPEG"),
// that .tif and .tiff both give TIFF, that .bmp goes through the magick loader, and that a missing
// or other extension (.jp2) falls back to JPEG.
TEST_F(ImageResizerTest, WritesTheTypeThatTheExtensionNames)
{
    const struct {
        const char* name;
        const char* loader;
    } cases[] = {
        { "photo.png", "pngload" },
        { "photo.JPEG", "jpegload" },
        { "scan.tif", "tiffload" },
        { "scan.tiff", "tiffload" },
        { "photo.gif", "gifload" },
        { "photo.heic", "heifload" },
        { "photo.webp", "webpload" },
        { "photo.bmp", "magickload" },
        { "photo", "jpegload" },
        { "photo.jp2", "jpegload" },
    };
    // The source is PNG data under every name: the loaders find it by its contents.
    for (const auto& c : cases) {
        const QString file = path(QString::fromLatin1(c.name));
        // The helper picks the format from the name, so the PNG is saved under a ".png" name first
        // and then moved to the name under test.
        test::save(gradient(300, 120), file + QStringLiteral(".png"));
        // QFile::rename refuses to overwrite an existing file, so any file left at the target name
        // is removed first.
        QFile::remove(file);
        QFile::rename(file + QStringLiteral(".png"), file);
        resizer.resizeImage(url(file), 150, 150);
        // loaderOf names the libvips loader that recognises the file's contents, so it shows the
        // type that was actually written, whatever the name says.
        EXPECT_EQ(test::loaderOf(file), std::string(c.loader)) << c.name;
        // 300 x 120 fitted into 150 x 150 takes the factor 0.5, so it comes out 150 wide.
        EXPECT_EQ(reload(file).width(), 150) << c.name;
    }
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty());
}

TEST_F(ImageResizerTest, OrientationAndFramesSurvive)
{
    // Stored 4000 x 1000, shown turned: 1000 wide, 4000 high.
    vips::VImage stored = gradient(4000, 1000).copy();
    // EXIF orientation 6 shows the image turned a quarter, so the limits apply to the shown 1000 x
    // 4000: the factor 2000 / 4000 = 0.5 gives 500 x 2000.
    stored.set("orientation", 6);
    const QString phone = path("phone.jpg");
    test::save(stored, phone);
    resizer.resizeImage(url(phone), 2000, 2000);
    EXPECT_EQ(reload(phone).width(), 500);
    EXPECT_EQ(reload(phone).height(), 2000);

    for (const char* name : { "moving.gif", "moving.webp", "pages.tif" }) {
        const QString file = path(QString::fromLatin1(name));
        // Three frames of 300 x 100 each.
        test::save(test::animation(300, 100, 3), file);
        resizer.resizeImage(url(file), 150, 150);
        EXPECT_EQ(test::pagesOf(file), 3) << name;
        // "n=-1" loads every page stacked vertically, so the height is the frame height times the
        // page count: 100 scaled by 0.5 gives 50, and three frames give 150.
        const vips::VImage all = reload(file, "n=-1");
        EXPECT_EQ(all.width(), 150) << name;
        EXPECT_EQ(all.height(), 3 * 50) << name;
    }

    // An animation under a PNG name cannot keep its frames as PNG: it stays as it was.
    const QString animatedPng = path("animated.png");
    test::save(test::animation(300, 100, 3), path("source.gif"));
    // GIF data under a PNG name: the loader finds the animation by its contents, but the writer
    // must produce PNG.
    QFile::copy(path("source.gif"), animatedPng);
    const QByteArray before = contents(animatedPng);
    try {
        resizer.resizeImage(url(animatedPng), 150, 150);
        ADD_FAILURE() << "an animation was written as PNG";
    } catch (const ResizeError& error) {
        // The file cannot be written as PNG without losing frames, so the resize is refused as
        // resizeFailed and the bytes stay as they were.
        EXPECT_EQ(error.errorCase(), ResizeError::Case::resizeFailed);
    }
    EXPECT_EQ(contents(animatedPng), before);
}

TEST_F(ImageResizerTest, SourceQualityIsReadFromTheHeaders)
{
    // A small grainy image is enough, because only the headers are read.
    const vips::VImage photo = grainyPhoto(64, 48);
    const struct {
        const char* name;
        const char* saved;
        // A JPEG reports its Q and whether chroma is subsampled; WebP reports no Q, only whether
        // it is lossless; a PNG reports nothing at all.
        SourceQuality expected;
    } cases[] = {
        { "q70.jpg", "[Q=70,subsample_mode=on]", { 70, true, false } },
        { "q85.jpg", "[Q=85]", { 85, true, false } },
        { "q92.jpg", "[Q=92]", { 92, false, false } }, // libvips keeps full colour from 90 up
        { "q50-full.jpg", "[Q=50,subsample_mode=off]", { 50, false, false } },
        { "lossy.webp", "[Q=80]", { std::nullopt, false, false } },
        { "lossless.webp", "[lossless]", { std::nullopt, false, true } },
        { "plain.png", "", {} },
    };
    for (const auto& c : cases) {
        const QString file = path(QString::fromLatin1(c.name));
        test::save(photo, file, c.saved);
        const SourceQuality read = sourceQualityOf(file);
        EXPECT_EQ(read.jpegQ, c.expected.jpegQ) << c.name;
        EXPECT_EQ(read.chromaSubsampled, c.expected.chromaSubsampled) << c.name;
        EXPECT_EQ(read.losslessWebp, c.expected.losslessWebp) << c.name;
    }
    // A missing file gives an empty quality rather than an error.
    EXPECT_FALSE(sourceQualityOf(path("missing.jpg")).jpegQ);
}

TEST_F(ImageResizerTest, ResizingAloneKeepsTheLookAndNeverGrowsALossyFile)
{
    // 1200 x 800 fitted into 600 x 600 takes the factor 0.5, giving 600 x 400.
    const vips::VImage photo = grainyPhoto(1200, 800);
    const struct {
        const char* name;
        const char* saved;
        const char* loader;
    } cases[] = {
        { "q70.jpg", "[Q=70]", "jpegload" },
        { "q85.jpg", "[Q=85]", "jpegload" },
        { "q95.jpg", "[Q=95]", "jpegload" },
        { "phone.heic", "", "heifload" },
        { "web.webp", "[Q=60]", "webpload" },
        { "lossless.webp", "[lossless]", "webpload" },
    };
    for (const auto& c : cases) {
        const QString file = path(QString::fromLatin1(c.name));
        test::save(photo, file, c.saved);
        const qint64 before = QFileInfo(file).size();
        const SourceQuality source = sourceQualityOf(file);

        // The result must be true when the file was rewritten.
        EXPECT_TRUE(resizer.resizeImage(url(file), 600, 600)) << c.name;
        EXPECT_LT(QFileInfo(file).size(), before) << c.name;
        EXPECT_EQ(test::loaderOf(file), std::string(c.loader)) << c.name;
        EXPECT_EQ(reload(file).width(), 600) << c.name;
        const SourceQuality after = sourceQualityOf(file);
        // Never below its source's quality.
        if (source.jpegQ) {
            ASSERT_TRUE(after.jpegQ) << c.name;
            // A source above 95 only has to be matched at 95, e.g. a Q=95 source needs at least 95
            // afterwards, and a Q=70 source at least 70.
            EXPECT_GE(*after.jpegQ, std::min(*source.jpegQ, 95)) << c.name;
        }
        // Chroma subsampling and lossless WebP are kept as they were read from the source.
        EXPECT_EQ(after.chromaSubsampled, source.chromaSubsampled) << c.name;
        EXPECT_EQ(after.losslessWebp, source.losslessWebp) << c.name;
    }
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty());
}

TEST_F(ImageResizerTest, WithCompressionTheScaledImageIsEncodedOnceAtItsQuality)
{
    const QString file = path("photo.jpg");
    test::save(grainyPhoto(1200, 800), file, "[Q=95]");
    const qint64 before = QFileInfo(file).size();
    // A counter of encodes, read before and after the call so that only the encodes of this resize
    // are counted.
    const std::uint64_t encodesBefore = encodesSoFar();

    // The fourth argument asks for compression at 0.8, which shows up in the file as JPEG Q=80.
    EXPECT_TRUE(resizer.resizeImage(url(file), 600, 600, 0.8));

    // Exactly one encode: the scaled image is written once at the requested quality, not resized
    // first and then compressed again.
    EXPECT_EQ(encodesSoFar() - encodesBefore, 1u);
    EXPECT_EQ(reload(file).width(), 600);
    EXPECT_EQ(sourceQualityOf(file).jpegQ, 80);
    EXPECT_LT(QFileInfo(file).size(), before);

    // At full quality the compression asks nothing lossy: the scaled image keeps its look.
    const QString lossless = path("screenshot.png");
    test::save(grainyPhoto(1200, 800), lossless);
    EXPECT_TRUE(resizer.resizeImage(url(lossless), 600, 600, 1.0));
    // With quality 1.0 the PNG must not be palette-quantised; a missing palette-bit-depth field
    // reads as type 0.
    EXPECT_EQ(reload(lossless).get_typeof("palette-bit-depth"), 0u);
}

TEST_F(ImageResizerTest, FailuresLeaveTheFileAloneAndNoTemporaryFile)
{
    const QString text = path("notes.jpg");
    test::writeBytes(text, "not an image");
    const QString bomb = path("bomb.png");
    // Only a header, claiming 100000 x 100000 pixels: it is rejected as invalidImage.
    test::writeBytes(bomb, test::pngHeaderClaiming(100000, 100000));
    const QString truncated = path("truncated.jpg");
    test::save(gradient(3000, 400), path("whole.jpg"));
    // The first 4000 bytes of a real JPEG keep a readable header but cut off the pixel data, so
    // the file opens and fails only while it is being resized.
    test::writeBytes(truncated, contents(path("whole.jpg")).left(4000));

    const struct {
        QString file;
        ResizeError::Case expected;
    } cases[] = {
        { path("missing.png"), ResizeError::Case::fileNotFound },
        { text, ResizeError::Case::invalidImage },
        { bomb, ResizeError::Case::invalidImage },
        { truncated, ResizeError::Case::resizeFailed },
    };
    for (const auto& c : cases) {
        const QByteArray before = contents(c.file);
        try {
            resizer.resizeImage(url(c.file), 2000, 2000);
            ADD_FAILURE() << "no error for " << c.file.toStdString();
        } catch (const ResizeError& error) {
            EXPECT_EQ(error.errorCase(), c.expected) << c.file.toStdString();
        }
        // Every failure leaves the file's bytes exactly as they were before the call.
        EXPECT_EQ(contents(c.file), before) << c.file.toStdString();
    }
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty());
}

TEST_F(ImageResizerTest, ErrorTexts)
{
    const struct {
        ResizeError::Case errorCase;
        const char* text;
    } cases[] = {
        { ResizeError::Case::fileNotFound, "Image file not found" },
        { ResizeError::Case::fileNotWritable, "Image file is not writable" },
        { ResizeError::Case::invalidImage, "Invalid or corrupted image" },
        { ResizeError::Case::destinationCreationFailed, "Failed to create resize destination" },
        { ResizeError::Case::imageRenderingFailed, "Failed to render image for resizing" },
        { ResizeError::Case::resizeFailed, "Image resize failed" },
        { ResizeError::Case::unsupportedFormat, "Unsupported image format" },
    };
    for (const auto& c : cases) {
        // The same text must come from errorDescription as a QString and from what() as a C
        // string.
        EXPECT_EQ(ResizeError(c.errorCase).errorDescription(), QString::fromLatin1(c.text));
        EXPECT_STREQ(ResizeError(c.errorCase).what(), c.text);
    }
}

} // namespace
} // namespace glintra
