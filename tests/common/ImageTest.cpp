#include "common/Image.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using glintra::Image;

TEST(ImageTest, OpensImagesAndRefusesOtherFiles)
{
    QTemporaryDir dir;
    const QString png = dir.filePath("dot.png");
    QImage pixels(3, 2, QImage::Format_RGB32);
    pixels.fill(Qt::red);
    ASSERT_TRUE(pixels.save(png));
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
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(dir.filePath("next.png"), path));
    const auto reopened = Image::open(path);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->width(), 4);
    EXPECT_EQ(reopened->vips().getpoint(1, 1)[1], 255);
}

TEST(ImageTest, FromQImageKeepsPixels)
{
    QImage pixels(5, 4, QImage::Format_ARGB32);
    pixels.fill(QColor(10, 20, 30));
    const auto image = Image::fromQImage(pixels);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width(), 5);
    EXPECT_EQ(image->vips().bands(), 4);
    const std::vector<double> pixel = image->vips().getpoint(2, 3);
    EXPECT_EQ(pixel[0], 10);
    EXPECT_EQ(pixel[1], 20);
    EXPECT_EQ(pixel[2], 30);
    EXPECT_FALSE(Image::fromQImage(QImage()).has_value());
}
