/*
 * Renders each eye layer at a requested size, coloured with a given tint, through both the static
 * render call and the provider's request path. In that path the id is a layer name and a hex
 * colour joined by a slash.
 */
#include "ui/TintedSvgImageProvider.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

using namespace glintra;

namespace {

const char* const eyeLayers[] = { "EyeIris", "EyeIris2", "EyeIris3", "EyePupilShadow", "EyePupil", "EyeGlare" };

TEST(TintedSvgImageProvider, DrawsEachEyeLayerInTheTint)
{
    for (const char* name : eyeLayers) {
        const QImage image
            = TintedSvgImageProvider::render(QString::fromLatin1(name), QColor(0, 0, 255), QSize(100, 100));
        ASSERT_EQ(image.size(), QSize(100, 100)) << name;
        // At 100×100 the top-left corner pixel must be fully transparent for every layer.
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << name; // the corners stay clear
    }
    // The outer ring is drawn in the tint: more blue than anything else.
    const QImage iris = TintedSvgImageProvider::render(QStringLiteral("EyeIris"), QColor(0, 0, 255), QSize(200, 200));
    // On a 200×200 render, (100, 6) sits at the top middle, near the edge, on the outer ring.
    const QColor ring = iris.pixelColor(100, 6);
    EXPECT_GT(ring.alpha(), 100);
    EXPECT_GT(ring.blue(), 200);
    EXPECT_LT(ring.red(), 50);
    const QImage gray
        = TintedSvgImageProvider::render(QStringLiteral("EyeIris"), QColor(128, 128, 128), QSize(200, 200));
    // With a gray tint the ring's red and blue match, so a blue ring above comes from the tint.
    EXPECT_EQ(gray.pixelColor(100, 6).red(), gray.pixelColor(100, 6).blue());
}

TEST(TintedSvgImageProvider, RefusesNamesOutsideItsFolderAndBadColours)
{
    QSize size;
    TintedSvgImageProvider provider;
    // A name that climbs out of the layer folder with "../" gives a null image, as do an unknown
    // layer and a colour that does not parse.
    EXPECT_TRUE(provider.requestImage(QStringLiteral("../qml/Eye/ff0000"), &size, QSize(10, 10)).isNull());
    EXPECT_TRUE(provider.requestImage(QStringLiteral("NoSuchLayer/ff0000"), &size, QSize(10, 10)).isNull());
    EXPECT_TRUE(provider.requestImage(QStringLiteral("EyeIris/notacolour"), &size, QSize(10, 10)).isNull());
    EXPECT_FALSE(provider.requestImage(QStringLiteral("EyeIris/ff0000"), &size, QSize(10, 10)).isNull());
    // On success the reported size is the requested 10×10.
    EXPECT_EQ(size, QSize(10, 10));
}

} // namespace
