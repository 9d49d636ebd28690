#include "common/Settings.h"
#include "tests/support/TestEnvironment.h"

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace glintra;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { test::resetSettings(); }
};

struct DefaultCase {
    const char* key;
    QVariant expected;
};

TEST_F(SettingsTest, UnsetKeysReadAsTheirDefaultsAndStayUnset)
{
    const DefaultCase cases[] = {
        {keys::selectedModelMode, QStringLiteral("Power")},
        {keys::descriptionLength, QStringLiteral("Brief")},
        {keys::copyDescriptionToClipboard, false},
        {keys::enableSmartFileRenaming, false},
        {keys::enableImageCompression, false},
        {keys::enableImageResize, false},
        {keys::jpegQuality, 1.0},
        {keys::pngQuality, 1.0},
        {keys::gifQuality, 1.0},
        {keys::heifQuality, 1.0},
        {keys::webpQuality, 1.0},
        {keys::maxImageWidth, 2000.0},
        {keys::maxImageHeight, 2000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(Settings::instance().value(c.key), c.expected);
        EXPECT_FALSE(Settings::contains(c.key));
    }
    EXPECT_TRUE(QSettings(QStringLiteral("Glintra"), QStringLiteral("Glintra")).allKeys().isEmpty());
}

TEST_F(SettingsTest, ReadsWhatAnotherWriterStoredWithoutCaching)
{
    EXPECT_DOUBLE_EQ(Settings::number(keys::jpegQuality), 1.0);
    {
        // Another writer, as a second process would be.
        QSettings other(QStringLiteral("Glintra"), QStringLiteral("Glintra"));
        other.setValue(keys::jpegQuality, 0.55);
        other.setValue(keys::enableImageResize, true);
        other.setValue(keys::selectedModelMode, QStringLiteral("Lite"));
    }
    EXPECT_DOUBLE_EQ(Settings::number(keys::jpegQuality), 0.55);
    EXPECT_TRUE(Settings::boolean(keys::enableImageResize));
    EXPECT_EQ(Settings::string(keys::selectedModelMode), QStringLiteral("Lite"));
}

TEST_F(SettingsTest, WritesAreAnnouncedAndRoundTrip)
{
    QSignalSpy changed(&Settings::instance(), &Settings::valueChanged);
    Settings::instance().setMaxImageWidth(1200);
    Settings::instance().setCopyDescriptionToClipboard(true);
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(0).at(0).toString(), QStringLiteral("maxImageWidth"));
    EXPECT_DOUBLE_EQ(Settings::instance().maxImageWidth(), 1200.0);
    EXPECT_TRUE(Settings::instance().copyDescriptionToClipboard());

    Settings::remove(keys::maxImageWidth);
    EXPECT_FALSE(Settings::contains(keys::maxImageWidth));
    EXPECT_DOUBLE_EQ(Settings::instance().maxImageWidth(), 2000.0);
}

TEST_F(SettingsTest, StoredStringTellsUnsetApart)
{
    EXPECT_FALSE(Settings::storedString(keys::selectedModelMode).has_value());
    Settings::setValue(keys::selectedModelMode, QString());
    ASSERT_TRUE(Settings::storedString(keys::selectedModelMode).has_value());
    EXPECT_TRUE(Settings::storedString(keys::selectedModelMode)->isEmpty());
}

} // namespace
