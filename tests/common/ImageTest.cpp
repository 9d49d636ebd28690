/*
 * Exercises Image, which opens image files through libvips and also wraps QImage pixels, by
 * writing small files into a temporary directory and comparing the sizes and sampled pixels that
 * come back. The cases cover refusing non-images and missing paths, reopening a path whose file
 * was replaced, a pixel-count limit checked from the header, turning photos upright by their
 * orientation tag, shrinking to a longest edge, and what an Image gives once its file is gone.
 * flat builds one-colour sources, and saveThroughImageMagick writes them in formats libvips loads
 * through ImageMagick.
 */
#include "common/Image.h"
#include "tests/support/ImageFixtures.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using glintra::Image;

namespace {

// Builds a width by height image of one colour with three 8-bit bands tagged sRGB; flat(7, 5,
// {200, 30, 40}) has every pixel at (200, 30, 40).
vips::VImage flat(int width, int height, std::vector<double> colour)
{
    // Several tests call flat before any other libvips use, and libvips has to be initialised
    // before an image is built.
    Image::initialiseVips();
    // Adding the three-element vector to the three-band black image adds one constant per band;
    // the cast and the sRGB tag make savers treat the bands as colour.
    return (vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + colour)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Writes the file through ImageMagick, whose formats libvips reads without a streaming loader.
void saveThroughImageMagick(const vips::VImage& image, const QString& path, const char* format)
{
    // Encodes in memory, with the container picked by the format option such as "ico" or "pcx";
    // the blob is released below.
    VipsBlob* blob = image.magicksave_buffer(vips::VImage::option()->set("format", format));
    size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(static_cast<const char*>(data), static_cast<qint64>(size));
    // Drops the reference taken by magicksave_buffer once the bytes are written.
    vips_area_unref(VIPS_AREA(blob));
}

} // namespace

TEST(ImageTest, OpensImagesAndRefusesOtherFiles)
{
    QTemporaryDir dir;
    const QString png = dir.filePath("dot.png");
    QImage pixels(3, 2, QImage::Format_RGB32);
    pixels.fill(Qt::red);
    ASSERT_TRUE(pixels.save(png));
    // A .png name with text inside, so open has to judge by content, not by extension.
    const QString text = dir.filePath("notes.png");
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not an image");
    file.close();

    const QString bmp = dir.filePath("dot.bmp");
    ASSERT_TRUE(pixels.save(bmp));
    const auto fromBmp = Image::open(bmp);
    ASSERT_TRUE(fromBmp.has_value()); // a format libvips reads by file name only
    EXPECT_EQ(fromBmp->width(), 3);

    const auto image = Image::open(png);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width(), 3);
    EXPECT_EQ(image->height(), 2);
    EXPECT_FALSE(Image::open(text).has_value());
    EXPECT_FALSE(Image::open(dir.filePath("missing.jpg")).has_value());
}

TEST(ImageTest, OpensAFileRewrittenInPlaceAfresh)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("photo.png");
    QImage first(8, 6, QImage::Format_RGB32);
    first.fill(Qt::blue);
    ASSERT_TRUE(first.save(path));
    ASSERT_EQ(Image::open(path)->width(), 8);

    QImage second(4, 3, QImage::Format_RGB32);
    second.fill(Qt::green);
    ASSERT_TRUE(second.save(dir.filePath("next.png")));
    // Removing and then renaming puts a different file at the same path.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(dir.filePath("next.png"), path));
    const auto reopened = Image::open(path);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->width(), 4);
    // Band 1 of a Qt::green pixel is 255, which only the new file holds.
    EXPECT_EQ(reopened->vips().getpoint(1, 1)[1], 255);
}

// An ARGB32 QImage becomes four bands whose first three read back as red, green and blue, whatever
// byte order ARGB32 keeps in memory.
TEST(ImageTest, FromQImageKeepsPixels)
{
    QImage pixels(5, 4, QImage::Format_ARGB32);
    pixels.fill(QColor(10, 20, 30));
    const auto image = Image::fromQImage(pixels);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width(), 5);
    // The fourth band is the alpha channel.
    EXPECT_EQ(image->vips().bands(), 4);
    const std::vector<double> pixel = image->vips().getpoint(2, 3);
    EXPECT_EQ(pixel[0], 10);
    EXPECT_EQ(pixel[1], 20);
    EXPECT_EQ(pixel[2], 30);
    EXPECT_FALSE(Image::fromQImage(QImage()).has_value());
}

// Each format is written and opened, then written again at the same path with a new size and
// colour, so a result kept from the first decode would show as a wrong width or band value.
TEST(ImageTest, ImageMagickFormatsOpenAgainAfterARewriteInPlace)
{
    QTemporaryDir dir;
    for (const char* format : { "bmp", "ico", "tga", "pcx" }) {
        const QString path = dir.filePath(QStringLiteral("picture.") + QString::fromLatin1(format));
        // Cropping at (1, 1) and reading (1, 1) of the crop samples source pixel (2, 2), whose
        // band 0 is 200.
        saveThroughImageMagick(flat(7, 5, { 200, 30, 40 }), path, format);
        const auto first = Image::open(path);
        ASSERT_TRUE(first.has_value()) << format;
        EXPECT_EQ(first->width(), 7) << format;
        // Later operations run on libvips' own cache, which must still stand.
        EXPECT_EQ(first->vips().crop(1, 1, 3, 3).getpoint(1, 1)[0], 200) << format;

        // Width 6 and band 1 at 220 can only come from this second file.
        saveThroughImageMagick(flat(6, 4, { 10, 220, 30 }), path, format);
        const auto second = Image::open(path);
        ASSERT_TRUE(second.has_value()) << format;
        EXPECT_EQ(second->width(), 6) << format;
        EXPECT_EQ(second->vips().crop(1, 1, 3, 2).getpoint(1, 1)[1], 220) << format;
    }
}

// A header claiming 100000 by 100000 is 10,000,000,000 pixels and is refused by both the full open
// and the header-only read.
TEST(ImageTest, AFileClaimingTooManyPixelsDoesNotOpen)
{
    QTemporaryDir dir;
    const QString bomb = dir.filePath("bomb.png");
    QFile file(bomb);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(glintra::test::pngHeaderClaiming(100000, 100000));
    file.close();
    EXPECT_FALSE(Image::open(bomb).has_value());
    EXPECT_FALSE(glintra::readImageHeader(bomb).has_value());

    // Just within the limit the header is read; nothing is decoded until the pixels are asked for.
    const QString large = dir.filePath("large.png");
    QFile within(large);
    ASSERT_TRUE(within.open(QIODevice::WriteOnly));
    // 25000 by 20000 is 500,000,000 pixels and is accepted, so the limit lies between these two
    // counts.
    within.write(glintra::test::pngHeaderClaiming(25000, 20000));
    within.close();
    const auto header = glintra::readImageHeader(large);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->width, 25000);
}

// One 64 by 32 JPEG saved under orientation tags 1, 3, 6 and 8 must show upright both in full and
// fitted; tags 6 and 8 swap width and height.
TEST(ImageTest, ShowsPhotosUprightByTheirOrientation)
{
    // Stored 64 x 32: the left half red, the right half green.
    QTemporaryDir dir;
    const vips::VImage stored
        = flat(32, 32, { 255, 0, 0 }).join(flat(32, 32, { 0, 255, 0 }), VIPS_DIRECTION_HORIZONTAL);
    const struct {
        int orientation;
        int width, height; // as shown
        double firstX, firstY; // where the red half shows, as a fraction of the shown size
    } cases[] = {
        { 1, 64, 32, 0.1, 0.5 }, { 3, 64, 32, 0.9, 0.5 }, // turned half round
        { 6, 32, 64, 0.5, 0.1 }, // a quarter to the right: the left edge is the top
        { 8, 32, 64, 0.5, 0.9 }, // a quarter to the left: the left edge is the bottom
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(QStringLiteral("phone-%1.jpg").arg(c.orientation));
        // copy() gives a separate image, so tagging it leaves stored unchanged for the next case.
        vips::VImage tagged = stored.copy();
        tagged.set(VIPS_META_ORIENTATION, c.orientation);
        // Quality 95 keeps the flat colours strong enough to pass the thresholds of 200 below.
        tagged.jpegsave(QFile::encodeName(path).constData(), vips::VImage::option()->set("Q", 95));

        const auto image = Image::open(path);
        ASSERT_TRUE(image.has_value()) << c.orientation;
        EXPECT_EQ(image->width(), c.width) << c.orientation;
        EXPECT_EQ(image->height(), c.height) << c.orientation;
        // The full image and a copy fitted to 16 pixels are built separately, so each must apply
        // the orientation.
        for (const vips::VImage& streamed : { image->vips(), image->fitting(16) }) {
            const vips::VImage shown = streamed.copy_memory();
            ASSERT_EQ(double(shown.width()) / shown.height(), double(c.width) / c.height) << c.orientation;
            // For tag 6 at full size the shown image is 32 by 64: red is sampled at (16, 6) and
            // green at the mirrored point (15, 57).
            const int x = int(c.firstX * shown.width());
            const int y = int(c.firstY * shown.height());
            const std::vector<double> red = shown.getpoint(x, y);
            const std::vector<double> green = shown.getpoint(shown.width() - 1 - x, shown.height() - 1 - y);
            EXPECT_GT(red[0], 200) << c.orientation << " at " << shown.width();
            EXPECT_GT(green[1], 200) << c.orientation << " at " << shown.width();
        }
    }
}

// fitting shrinks until the longest edge equals the target and never enlarges: 3000 by 1000 at 600
// gives 600 by 200, 300 by 100 at 400 stays, 40 by 80 at 20 gives 10 by 20.
TEST(ImageTest, FittingShrinksOnlyLargerImages)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("wide.jpg");
    flat(3000, 1000, { 20, 40, 200 }).jpegsave(QFile::encodeName(path).constData());
    const QString bmp = dir.filePath("wide.bmp");
    saveThroughImageMagick(flat(300, 100, { 20, 40, 200 }), bmp, "bmp");
    const auto photo = Image::open(path);
    const auto small = Image::open(bmp);
    ASSERT_TRUE(photo && small);
    QImage tall(40, 80, QImage::Format_RGB32);
    tall.fill(QColor(20, 40, 200));
    const Image fromPixels = *Image::fromQImage(tall);

    const struct {
        const Image& image;
        int longestEdge, width, height;
    } cases[] = {
        { *photo, 600, 600, 200 },
        { *photo, 3000, 3000, 1000 },
        { *photo, 5000, 3000, 1000 },
        { *small, 150, 150, 50 },
        { *small, 400, 300, 100 },
        { fromPixels, 20, 10, 20 },
    };
    for (const auto& c : cases) {
        const vips::VImage fitted = c.image.fitting(c.longestEdge);
        EXPECT_EQ(fitted.width(), c.width) << c.longestEdge;
        EXPECT_EQ(fitted.height(), c.height) << c.longestEdge;
        // Band 2 holds the source's blue 200; the tolerance of 3 allows for JPEG and resampling
        // error.
        EXPECT_NEAR(fitted.getpoint(c.width / 2, c.height / 2)[2], 200, 3) << c.longestEdge;
    }
}

// Both vips() and fitting() give null images once the file is deleted, so the pixels are read from
// the file when asked for, not when opened.
TEST(ImageTest, AFileThatNoLongerOpensGivesNoPixels)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("gone.png");
    flat(10, 10, { 1, 2, 3 }).pngsave(QFile::encodeName(path).constData());
    const auto image = Image::open(path);
    ASSERT_TRUE(image.has_value());
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_TRUE(image->vips().is_null());
    EXPECT_TRUE(image->fitting(5).is_null());
}
