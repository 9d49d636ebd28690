/*
 * Tests Settings, reached through a shared instance and static helpers over the QSettings store
 * named "Glintra"/"Glintra". Unset keys read as defaults without being written, reads see another
 * writer at once, writes emit valueChanged and the key's own signal, image formats map to quality
 * keys, and storedString tells an unset key from an empty one. A QSettings opened with the same
 * names plays the other writer and shows whether anything was stored.
 */
#include "common/Settings.h"
#include "tests/support/TestEnvironment.h"

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace glintra;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    // Every test starts from the state resetSettings leaves, which the allKeys checks below take
    // to be an empty store.
    void SetUp() override { test::resetSettings(); }
};

struct DefaultCase {
    const char* key;
    QVariant expected;
};

TEST_F(SettingsTest, UnsetKeysReadAsTheirDefaultsAndStayUnset)
{
    const DefaultCase cases[] = {
        { keys::selectedModelMode, QStringLiteral("Power") },
        { keys::descriptionLength, QStringLiteral("Brief") },
        { keys::copyDescriptionToClipboard, false },
        { keys::enableSmartFileRenaming, false },
        { keys::enableImageCompression, false },
        { keys::enableImageResize, false },
        { keys::jpegQuality, 1.0 },
        { keys::pngQuality, 1.0 },
        { keys::gifQuality, 1.0 },
        { keys::heifQuality, 1.0 },
        { keys::webpQuality, 1.0 },
        { keys::maxImageWidth, 2000.0 },
        { keys::maxImageHeight, 2000.0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // property reads by name through the meta-object, as QML does, and must give the default
        // without storing it.
        EXPECT_EQ(Settings::instance().property(c.key), c.expected);
        EXPECT_FALSE(Settings::contains(c.key));
    }
    // None of the reads above wrote a key.
    EXPECT_TRUE(QSettings(QStringLiteral("Glintra"), QStringLiteral("Glintra")).allKeys().isEmpty());
}

TEST_F(SettingsTest, ReadsWhatAnotherWriterStoredWithoutCaching)
{
    EXPECT_DOUBLE_EQ(Settings::number(keys::jpegQuality), 1.0);
    {
        // Another writer, as a second process would be.
        QSettings other(QStringLiteral("Glintra"), QStringLiteral("Glintra"));
        // The block's end destroys this QSettings, which writes its values out before Settings
        // reads them.
        other.setValue(keys::jpegQuality, 0.55);
        other.setValue(keys::enableImageResize, true);
        other.setValue(keys::selectedModelMode, QStringLiteral("Lite"));
    }
    // Each read goes to the store, so a value written elsewhere shows at once.
    EXPECT_DOUBLE_EQ(Settings::number(keys::jpegQuality), 0.55);
    EXPECT_TRUE(Settings::boolean(keys::enableImageResize));
    EXPECT_EQ(Settings::string(keys::selectedModelMode), QStringLiteral("Lite"));
}

TEST_F(SettingsTest, WritesAreAnnouncedAndRoundTrip)
{
    QSignalSpy changed(&Settings::instance(), &Settings::valueChanged);
    Settings::instance().setMaxImageWidth(1200);
    Settings::instance().setCopyDescriptionToClipboard(true);
    // One valueChanged per setter call, carrying the key's name.
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(0).at(0).toString(), QStringLiteral("maxImageWidth"));
    EXPECT_DOUBLE_EQ(Settings::instance().maxImageWidth(), 1200.0);
    EXPECT_TRUE(Settings::instance().copyDescriptionToClipboard());

    // Removing the key brings back the default of 2000.
    Settings::remove(keys::maxImageWidth);
    EXPECT_FALSE(Settings::contains(keys::maxImageWidth));
    EXPECT_DOUBLE_EQ(Settings::instance().maxImageWidth(), 2000.0);
}

TEST_F(SettingsTest, EachKeyIsAnnouncedByItsOwnSignal)
{
    QSignalSpy jpeg(&Settings::instance(), &Settings::jpegQualityChanged);
    QSignalSpy png(&Settings::instance(), &Settings::pngQualityChanged);
    QSignalSpy mode(&Settings::instance(), &Settings::selectedModelModeChanged);
    // Only the JPEG quality's own signal fires; the others stay silent.
    Settings::setQuality(ImageFormat::jpeg, 0.7);
    EXPECT_EQ(jpeg.count(), 1);
    EXPECT_EQ(png.count(), 0);
    EXPECT_EQ(mode.count(), 0);
    EXPECT_DOUBLE_EQ(Settings::number(keys::jpegQuality), 0.7);
    EXPECT_DOUBLE_EQ(Settings::instance().property("jpegQuality").toDouble(), 0.7);

    // A QML write goes to the same key.
    Settings::instance().setProperty("selectedModelMode", QStringLiteral("Lite"));
    EXPECT_EQ(mode.count(), 1);
    EXPECT_EQ(Settings::storedString(keys::selectedModelMode), QStringLiteral("Lite"));
}

// Extensions match regardless of case, "jpg"/"jpeg" and "heic"/"heif" share a format, TIFF and BMP
// have a format but no quality key, and "avif" and "" have no format.
TEST_F(SettingsTest, OnlyTheCompressedFormatsHaveAQuality)
{
    const struct {
        const char* extension;
        std::optional<ImageFormat> format;
        const char* qualityKey;
    } cases[] = {
        { "JPG", ImageFormat::jpeg, keys::jpegQuality },
        { "jpeg", ImageFormat::jpeg, keys::jpegQuality },
        { "png", ImageFormat::png, keys::pngQuality },
        { "gif", ImageFormat::gif, keys::gifQuality },
        { "heic", ImageFormat::heif, keys::heifQuality },
        { "HEIF", ImageFormat::heif, keys::heifQuality },
        { "webp", ImageFormat::webp, keys::webpQuality },
        { "tif", ImageFormat::tiff, nullptr },
        { "bmp", ImageFormat::bmp, nullptr },
        { "avif", std::nullopt, nullptr },
        { "", std::nullopt, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        const std::optional<ImageFormat> format = imageFormatForExtension(QString::fromLatin1(c.extension));
        EXPECT_EQ(format, c.format);
        if (!format) continue;
        EXPECT_EQ(isCompressible(*format), c.qualityKey != nullptr);
        if (c.qualityKey) {
            EXPECT_STREQ(qualityKey(*format), c.qualityKey);
        }
    }
    // Writing the quality of a format without one stores nothing.
    Settings::setQuality(ImageFormat::tiff, 0.5);
    // A format without a quality key leaves the store empty.
    EXPECT_TRUE(QSettings(QStringLiteral("Glintra"), QStringLiteral("Glintra")).allKeys().isEmpty());
}

// storedString gives nullopt for an unset key but an empty string once one is stored.
TEST_F(SettingsTest, StoredStringTellsUnsetApart)
{
    EXPECT_FALSE(Settings::storedString(keys::selectedModelMode).has_value());
    Settings::setValue(keys::selectedModelMode, QString());
    ASSERT_TRUE(Settings::storedString(keys::selectedModelMode).has_value());
    EXPECT_TRUE(Settings::storedString(keys::selectedModelMode)->isEmpty());
}

} // namespace
