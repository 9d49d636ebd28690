/*
 * Tests the settings window's view models and formatting helpers against the stored Settings. The
 * fixture clears stored settings and fixes the default locale to US English before each test, so
 * numbers format as "2,000", and it restores the system locale afterwards. storedKeys reads the
 * QSettings store under the Glintra organization and application names. Several tests use it to
 * show that merely displaying a row or option list writes nothing. The tests cover RAM-based mode
 * advice, quality percentages and slider snapping, size clamping and parsing, option lists, and
 * section selection.
 */
#include "common/Settings.h"
#include "tests/support/TestEnvironment.h"
#include "ui/ImageSizeSetting.h"
#include "ui/QualitySetting.h"
#include "ui/SettingsFormatting.h"
#include "ui/SettingsSection.h"
#include "ui/SettingsViewModel.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace glintra;
namespace fmt = glintra::SettingsFormatting;

namespace {

// Bytes in one GiB; the RAM cases are multiples of it.
constexpr double gibibyte = 1024.0 * 1024.0 * 1024.0;

class SettingsViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts with nothing stored, so defaults show.
        test::resetSettings();
        // A fixed locale keeps grouping separators predictable; one test switches to German on
        // purpose.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    // Restores the system locale so the fixed one does not leak into later tests.
    void TearDown() override { QLocale::setDefault(QLocale::system()); }

    static QStringList storedKeys()
    {
        return QSettings(QStringLiteral("Glintra"), QStringLiteral("Glintra")).allKeys();
    }
};

TEST(RamRecommendation, RecommendsLiteUpToExactlyEightGibibytes)
{
    // Exactly 8.0 GiB still recommends Lite, while 8.04 GiB recommends Power even though it also
    // shows as 8.0 GB. So the cut-off is on the raw byte count, not on the shown figure. 4.25
    // shows as 4.2, so a half is not rounded up.
    const struct {
        double bytes;
        const char* text;
    } cases[] = {
        { 8.0 * gibibyte, "Your computer has 8.0 GB of RAM. Lite mode is recommended." },
        { 8.04 * gibibyte, "Your computer has 8.0 GB of RAM. Power mode is recommended." },
        { 16.0 * gibibyte, "Your computer has 16.0 GB of RAM. Power mode is recommended." },
        { 4.25 * gibibyte, "Your computer has 4.2 GB of RAM. Lite mode is recommended." },
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt::ramRecommendation(c.bytes).toStdString(), c.text) << c.bytes;
}

// Only a lower bound is checked, since real memory differs between machines.
TEST(RamRecommendation, ReadsThisMachinesMemory) { EXPECT_GT(fmt::physicalMemoryBytes(), 256.0 * 1024 * 1024); }

TEST(QualityPercent, TruncatesTowardZero)
{
    // 0.999 gives 99% and 0.554 gives 55%: the fraction is truncated, not rounded. NaN and values
    // far outside the range show a dash instead of a number.
    const struct {
        double quality;
        const char* text;
    } cases[] = {
        { 0.85, "85%" },
        { 0.999, "99%" },
        { 0.1, "10%" },
        { 1.0, "100%" },
        { 0.554, "55%" },
        { std::numeric_limits<double>::quiet_NaN(), "–%" },
        { 1e300, "–%" },
        { -1e300, "–%" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt::qualityPercentText(c.quality), QString::fromUtf8(c.text)) << c.quality;
}

TEST(QualityPercent, EverySliderPositionShowsItsOwnPercentage)
{
    // The slider's own arithmetic can land a hair below a step; stored values are snapped.
    for (int step = 0; step <= 18; ++step) {
        // Positions 0.1 to 1.0 in steps of 0.05, each nudged 1e-12 low. For step 3 that is just
        // below 0.25, which would truncate to 24% unless it were snapped back to 0.25 first.
        const double position = 0.1 + step * 0.05 - 1e-12;
        EXPECT_EQ(
            fmt::qualityPercentText(fmt::snapQuality(position)), QString::number(10 + 5 * step) + QLatin1Char('%'));
    }
    // Positions outside the range snap to the nearer end, 0.1 or 1.0.
    EXPECT_DOUBLE_EQ(fmt::snapQuality(0.02), 0.1);
    EXPECT_DOUBLE_EQ(fmt::snapQuality(1.3), 1.0);
}

TEST_F(SettingsViewTest, QualityRowShowsTheDefaultWithoutWritingAndStoresSliderSteps)
{
    QualitySetting row(ImageFormat::jpeg);
    // With nothing stored the row shows 1.0 as 100%, and reading it writes no key.
    EXPECT_DOUBLE_EQ(row.value(), 1.0);
    EXPECT_EQ(row.percentText(), QStringLiteral("100%"));
    EXPECT_TRUE(storedKeys().isEmpty());

    // A slider value a hair below 0.85 is stored as exactly 0.85.
    row.setFromSlider(0.85 - 1e-12);
    EXPECT_DOUBLE_EQ(Settings::number(keys::jpegQuality), 0.85);
    EXPECT_EQ(row.percentText(), QStringLiteral("85%"));
}

TEST_F(SettingsViewTest, EachQualityRowFollowsItsOwnFormatOnly)
{
    QualitySetting png(ImageFormat::png);
    int announced = 0;
    // Counts changed signals, to show the PNG row reacts only to PNG writes.
    QObject::connect(&png, &QualitySetting::changed, [&] { ++announced; });
    // A JPEG write leaves the PNG row silent and still at its 100% default.
    Settings::setQuality(ImageFormat::jpeg, 0.5);
    EXPECT_EQ(announced, 0);
    EXPECT_EQ(png.percentText(), QStringLiteral("100%"));
    Settings::setQuality(ImageFormat::png, 0.5);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(png.percentText(), QStringLiteral("50%"));
}

TEST_F(SettingsViewTest, SizeRowsFollowTheirOwnDimensionOnly)
{
    ImageSizeSetting height;
    height.setDimension(ImageSizeSetting::Dimension::Height);
    // 9000 is above the 5000 width limit seen later, yet it stays, because only a height row
    // exists.
    Settings::setMaxImageWidth(9000.0); // not this row's: left as it is
    EXPECT_DOUBLE_EQ(Settings::maxImageWidth(), 9000.0);
    height.setFromSlider(1234.0);
    EXPECT_DOUBLE_EQ(Settings::maxImageHeight(), 1234.0);
    EXPECT_DOUBLE_EQ(Settings::maxImageWidth(), 9000.0);
}

TEST_F(SettingsViewTest, OptionListsAndQualityRowsAreTheWindowsTablesInOrder)
{
    SettingsViewModel model;
    const QList<SettingsOption> modes = model.modelModeOptions();
    const QList<SettingsOption> expectedModes {
        { "Lite", "Lite mode", "Delivers quick, reliable descriptions with a light touch on system resources." },
        { "Power", "Power mode", "Creates richer, more polished descriptions with enhanced processing." },
    };
    EXPECT_EQ(modes, expectedModes);
    const QList<SettingsOption> expectedLengths {
        { "Brief", "Brief", "A few key details, great for ALT text" },
        { "Balanced", "Balanced", "Essential information with helpful context" },
        { "Comprehensive", "Comprehensive", "Complete, thorough descriptions with full detail" },
    };
    EXPECT_EQ(model.descriptionLengthOptions(), expectedLengths);

    QStringList labels;
    std::vector<ImageFormat> formats;
    // Rows come in the order JPEG, PNG, GIF, HEIF, WebP, each labeled and tied to its own format.
    for (const QualitySetting* row : model.qualitySettings()) {
        labels << row->label();
        formats.push_back(row->format());
    }
    EXPECT_EQ(labels, (QStringList { "JPEG Quality", "PNG Quality", "GIF Quality", "HEIF Quality", "WebP Quality" }));
    EXPECT_EQ(formats,
        (std::vector { ImageFormat::jpeg, ImageFormat::png, ImageFormat::gif, ImageFormat::heif, ImageFormat::webp }));
    // Building the option lists and rows writes nothing.
    EXPECT_TRUE(storedKeys().isEmpty());
}

TEST_F(SettingsViewTest, TypedSizesAreClampedAndTextThatIsNoNumberChangesNothing)
{
    ImageSizeSetting row;
    row.setDimension(ImageSizeSetting::Dimension::Width);
    // The default width 2000 shows with the US grouping comma.
    EXPECT_EQ(row.text(), QStringLiteral("2,000"));
    EXPECT_TRUE(storedKeys().isEmpty());

    // Text that is not a number is refused.
    EXPECT_FALSE(row.submitText(QStringLiteral("wide")));
    // Submitting the text exactly as shown is refused too, so leaving the field alone never writes
    // the default.
    EXPECT_FALSE(row.submitText(QStringLiteral("2,000"))); // the field left as it was shown
    EXPECT_FALSE(Settings::contains(keys::maxImageWidth));

    // Typed sizes are clamped to 100 to 5000 and rounded to whole pixels; grouping commas and
    // surrounding spaces are accepted. For example, 1234.6 becomes 1235 and 99.6 becomes 100.
    const struct {
        const char* typed;
        double stored;
    } cases[] = { { "50", 100.0 }, { "9000", 5000.0 }, { "2500", 2500.0 }, { "3,200", 3200.0 }, { "1234.6", 1235.0 },
        { "99.6", 100.0 }, { " 1200 ", 1200.0 } };
    for (const auto& c : cases) {
        EXPECT_TRUE(row.submitText(QString::fromLatin1(c.typed))) << c.typed;
        EXPECT_DOUBLE_EQ(Settings::number(keys::maxImageWidth), c.stored) << c.typed;
    }

    // Trailing text gets the entry refused; the previous 1200 stays stored and shown.
    EXPECT_FALSE(row.submitText(QStringLiteral("12px")));
    EXPECT_DOUBLE_EQ(Settings::number(keys::maxImageWidth), 1200.0);
    EXPECT_EQ(row.text(), QStringLiteral("1,200"));
}

TEST_F(SettingsViewTest, SliderSizesAreStoredInWholePixels)
{
    ImageSizeSetting row;
    row.setDimension(ImageSizeSetting::Dimension::Height);
    // 2345.6 rounds up to 2346.
    row.setFromSlider(2345.6);
    EXPECT_DOUBLE_EQ(Settings::number(keys::maxImageHeight), 2346.0);
    EXPECT_EQ(row.text(), QStringLiteral("2,346"));

    // Under German the dot groups thousands, so the row shows 2.346 and typed 4.500 means 4500.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(row.text(), QStringLiteral("2.346"));
    EXPECT_TRUE(row.submitText(QStringLiteral("4.500")));
    EXPECT_DOUBLE_EQ(Settings::number(keys::maxImageHeight), 4500.0);
    // 3018.45 rounds down to 3018.
    row.setFromSlider(3018.45);
    EXPECT_DOUBLE_EQ(Settings::number(keys::maxImageHeight), 3018.0);
}

TEST_F(SettingsViewTest, ASizeWrittenElsewhereIsClampedOnlyWhileItsRowIsShown)
{
    // With no size row alive nothing clamps, so 9000 stays.
    Settings::setValue(keys::maxImageWidth, 9000.0);
    EXPECT_DOUBLE_EQ(Settings::number(keys::maxImageWidth), 9000.0);
    {
        ImageSizeSetting row;
        row.setDimension(ImageSizeSetting::Dimension::Width);
        // While a width row exists, 20 is raised to the minimum of 100.
        Settings::setValue(keys::maxImageWidth, 20.0);
        EXPECT_DOUBLE_EQ(Settings::number(keys::maxImageWidth), 100.0);
        // A NaN width becomes the 5000 maximum.
        Settings::setValue(keys::maxImageWidth, std::numeric_limits<double>::quiet_NaN());
        EXPECT_DOUBLE_EQ(Settings::number(keys::maxImageWidth), 5000.0);
    }
    // Once the row is destroyed, out-of-range values are kept again.
    Settings::setValue(keys::maxImageWidth, 7000.0);
    EXPECT_DOUBLE_EQ(Settings::number(keys::maxImageWidth), 7000.0);
}

TEST_F(SettingsViewTest, UnknownStoredOptionsShowAsTheDefaultsUntilOneIsChosen)
{
    SettingsViewModel model;
    // Power and Brief show as defaults with nothing stored, and showing them writes nothing.
    EXPECT_EQ(model.shownModelMode(), QStringLiteral("Power"));
    EXPECT_EQ(model.shownDescriptionLength(), QStringLiteral("Brief"));
    EXPECT_TRUE(storedKeys().isEmpty());

    // An unknown mode and a wrongly cased length both show as the defaults, since matching is
    // exact.
    Settings::setValue(keys::selectedModelMode, QStringLiteral("Detailed"));
    Settings::setValue(keys::descriptionLength, QStringLiteral("balanced"));
    EXPECT_EQ(model.shownModelMode(), QStringLiteral("Power"));
    EXPECT_EQ(model.shownDescriptionLength(), QStringLiteral("Brief"));

    // Known values show exactly as stored.
    Settings::setValue(keys::selectedModelMode, QStringLiteral("Lite"));
    Settings::setValue(keys::descriptionLength, QStringLiteral("Comprehensive"));
    EXPECT_EQ(model.shownModelMode(), QStringLiteral("Lite"));
    EXPECT_EQ(model.shownDescriptionLength(), QStringLiteral("Comprehensive"));
}

TEST_F(SettingsViewTest, SectionsAreTheThreePagesInOrderAndOnlyTheirExactNamesSelect)
{
    using SettingsView::SettingsSection;
    // Every section converts to its raw name and back to itself.
    for (SettingsSection section : SettingsView::allSettingsSections)
        EXPECT_EQ(SettingsView::settingsSectionFromRaw(SettingsView::rawValue(section)), section);
    // Raw names select only with exact case.
    EXPECT_FALSE(SettingsView::settingsSectionFromRaw(QStringLiteral("image description")).has_value());

    SettingsViewModel model;
    // Image Description is selected by default and is the first of the three sections.
    EXPECT_EQ(model.selectedSection(), QStringLiteral("Image Description"));
    const QList<SettingsTab> sections = model.sections();
    ASSERT_EQ(sections.size(), 3);
    EXPECT_EQ(sections[1].title, QStringLiteral("File Renaming"));
    EXPECT_EQ(sections[2].title, QStringLiteral("Image Compression"));

    model.setSelectedSection(QStringLiteral("Image Compression"));
    // An unknown name leaves the selection at Image Compression.
    model.setSelectedSection(QStringLiteral("Elsewhere"));
    EXPECT_EQ(model.selectedSection(), QStringLiteral("Image Compression"));
}

} // namespace
