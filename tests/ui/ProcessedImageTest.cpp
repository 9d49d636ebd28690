// Rows, their optimisation line and the thumbnail.
#include "ui/ProcessedImage.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace glintra {
namespace {

// The square's side is the shorter side, centred along the longer one: for 400 x 200 the side is
// 200 and the left edge is (400 - 200) / 2 = 100.
TEST(ThumbnailTest, SourceSquareIsTheCentredSquare)
{
    struct Case {
        double width, height;
        QRectF square;
    };
    for (const Case& c : { Case { 400, 200, { 100, 0, 200, 200 } }, Case { 200, 400, { 0, 100, 200, 200 } },
             Case { 300, 300, { 0, 0, 300, 300 } } }) {
        EXPECT_EQ(thumbnailSourceSquare(c.width, c.height), c.square) << c.width << "x" << c.height;
    }
}

TEST(ThumbnailTest, ShowsTheMiddleOfTheImageAtFiftyByFifty)
{
    // A landscape image: red bands left and right of a green centre square.
    QImage pixels(400, 200, QImage::Format_RGB32);
    pixels.fill(Qt::red);
    for (int y = 0; y < 200; ++y)
        for (int x = 100; x < 300; ++x)
            pixels.setPixelColor(x, y, Qt::green);
    // thumbnailSide gives the 50-pixel side checked below.
    const QImage thumbnail = makeThumbnail(*Image::fromQImage(pixels), thumbnailSide);
    ASSERT_EQ(thumbnail.size(), QSize(50, 50));
    // Points near both edges and the centre all come out green, so the red bands fell outside the
    // crop; the loose limits allow for blending when scaling down.
    for (QPoint at : { QPoint(1, 1), QPoint(25, 25), QPoint(48, 48) }) {
        const QColor colour = thumbnail.pixelColor(at);
        EXPECT_LT(colour.red(), 30) << at.x();
        EXPECT_GT(colour.green(), 225) << at.x();
    }
}

TEST(ThumbnailTest, ShowsAPhotoUprightByItsOrientation)
{
    // Stored 200 x 100, left half red, right half green, to be shown turned a quarter to the
    // right: 100 x 200 with red at the top.
    Image::initialiseVips();
    const auto half = [](std::vector<double> colour) {
        // A 100 x 100, three-band sRGB square of one colour, cast to 8-bit samples.
        return (vips::VImage::black(100, 100, vips::VImage::option()->set("bands", 3)) + colour)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    };
    vips::VImage stored = half({ 255, 0, 0 }).join(half({ 0, 255, 0 }), VIPS_DIRECTION_HORIZONTAL);
    stored.set(VIPS_META_ORIENTATION, 6);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("phone.jpg"));
    // Written as a JPEG that keeps the orientation tag; quality 95 keeps the colours close to
    // pure.
    stored.jpegsave(QFile::encodeName(path).constData(), vips::VImage::option()->set("Q", 95));

    const QImage thumbnail = makeThumbnail(*Image::open(path), thumbnailSide);
    ASSERT_EQ(thumbnail.size(), QSize(50, 50));
    // Turned upright the picture is 100 x 200, and the centred square takes rows 50 to 150: red
    // above row 100, green below, so the thumbnail's top half is red and its bottom half green.
    EXPECT_GT(thumbnail.pixelColor(45, 5).red(), 200);
    EXPECT_LT(thumbnail.pixelColor(45, 5).green(), 60);
    EXPECT_GT(thumbnail.pixelColor(5, 45).green(), 200);
    EXPECT_LT(thumbnail.pixelColor(5, 45).red(), 60);
}

TEST(ThumbnailTest, AFileGoneOrCutShortSinceItOpenedGivesAnEmptyThumbnail)
{
    QTemporaryDir dir;
    QImage pixels(80, 60, QImage::Format_RGB32);
    pixels.fill(Qt::blue);
    const QString gone = dir.filePath(QStringLiteral("gone.png")), cut = dir.filePath(QStringLiteral("cut.jpg"));
    ASSERT_TRUE(pixels.save(gone) && pixels.save(cut, "JPEG"));
    // Both files open while they are still whole; the damage comes only after this.
    const std::optional<Image> goneImage = Image::open(gone), cutImage = Image::open(cut);
    ASSERT_TRUE(goneImage && cutImage);
    QFile::remove(gone);
    QFile file(cut);
    // The JPEG is cut to half its length, so its data ends early.
    ASSERT_TRUE(file.resize(file.size() / 2));
    for (const Image& image : { *goneImage, *cutImage }) {
        const QImage thumbnail = makeThumbnail(image, thumbnailSide);
        ASSERT_EQ(thumbnail.size(), QSize(50, 50));
        // The thumbnail keeps its size but is fully transparent where the picture would be.
        EXPECT_EQ(thumbnail.pixelColor(25, 25).alpha(), 0);
    }
}

TEST(OptimizationLineTest, FormatsSizeAndSaving)
{
    struct Case {
        qint64 before, after;
        const char* line;
    };
    // Sizes are in units of 1048576 bytes: 2 MB to 0.5 MB is 75% smaller, and 1.5 MB to 1.0 MB is
    // 33% smaller.
    for (const Case& c : { Case { 2097152, 524288, "Optimized to: 0.5 MB (75% smaller)" },
             Case { 1572864, 1048576, "Optimized to: 1.0 MB (33% smaller)" },
             Case { 1000, 1000, "Already optimized: no further reduction possible" },
             Case { 1000, 1200, "Already optimized: no further reduction possible" } }) {
        EXPECT_EQ(optimizationLine({ c.before, c.after }), QString::fromUtf8(c.line));
    }
}

TEST(ProcessedImageTest, EqualityIgnoresThumbnailAndFileAndRenameMakesANewRow)
{
    QImage red(4, 4, QImage::Format_RGB32);
    red.fill(Qt::red);
    ProcessedImage row = ProcessedImage::make(red, QUrl::fromLocalFile(QStringLiteral("/tmp/a.png")));
    // A new row starts out processing, with an empty description.
    EXPECT_TRUE(row.isProcessing);
    EXPECT_EQ(row.description, QString());
    ProcessedImage other = row;
    other.thumbnail = QImage();
    other.originalURL.reset();
    // Equality ignores the thumbnail and the original URL.
    EXPECT_EQ(row, other);
    other.optimizationInfo = OptimizationInfo { 10, 5 };
    // The optimisation info does take part in equality.
    EXPECT_NE(row, other);

    row.description = QStringLiteral("text");
    row.isProcessing = false;
    // Renaming makes a row with a new id and the new file's name; the description and thumbnail
    // are kept.
    const ProcessedImage renamed = row.renamed(QUrl::fromLocalFile(QStringLiteral("/tmp/text.png")));
    EXPECT_NE(renamed.id, row.id);
    EXPECT_EQ(renamed.renamedFilename, QStringLiteral("text.png"));
    EXPECT_EQ(renamed.description, row.description);
    EXPECT_EQ(renamed.thumbnail, row.thumbnail);
}

} // namespace
} // namespace glintra
