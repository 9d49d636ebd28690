/*
 * Pins the two model modes and the three description lengths to their raw setting strings, model
 * folder names, status labels and token caps. It also checks that parsing a raw string back gives
 * a value only for an exact match and an empty optional otherwise.
 */
#include "description/ModelMode.h"

#include <gtest/gtest.h>

using namespace glintra::SettingsView;

TEST(ModelModeTest, ModesCarryTheirRawValueFolderAndLabel)
{
    // The lists fix both count and order: lite before power here, then brief, balanced,
    // comprehensive below.
    ASSERT_EQ(allModelModes.size(), 2u);
    EXPECT_EQ(allModelModes[0], ModelMode::lite);
    EXPECT_EQ(allModelModes[1], ModelMode::power);

    EXPECT_EQ(rawValue(ModelMode::lite), "Lite");
    EXPECT_EQ(modelFolder(ModelMode::lite), "smol-500m-4bit");
    EXPECT_EQ(statusLabel(ModelMode::lite), "Lite 500M");
    EXPECT_EQ(rawValue(ModelMode::power), "Power");
    EXPECT_EQ(modelFolder(ModelMode::power), "smol-2.2b-4bit-instruct");
    EXPECT_EQ(statusLabel(ModelMode::power), "Power 2.2B");
}

TEST(ModelModeTest, LengthsCarryTheirRawValueAndMaximumTokens)
{
    ASSERT_EQ(allDescriptionLengths.size(), 3u);
    const struct {
        DescriptionLength length;
        const char* raw;
        int tokens;
    } cases[] = {
        { DescriptionLength::brief, "Brief", 25 },
        { DescriptionLength::balanced, "Balanced", 50 },
        { DescriptionLength::comprehensive, "Comprehensive", 100 },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].raw);
        EXPECT_EQ(allDescriptionLengths[i], cases[i].length);
        EXPECT_EQ(rawValue(cases[i].length), cases[i].raw);
        // The caps double at each step, 25, 50 and 100 tokens.
        EXPECT_EQ(maximumTokens(cases[i].length), cases[i].tokens);
    }
}

TEST(ModelModeTest, OnlyExactRawValuesConstruct)
{
    EXPECT_EQ(modelModeFromRaw("Power"), ModelMode::power);
    EXPECT_EQ(modelModeFromRaw("Lite"), ModelMode::lite);
    EXPECT_EQ(descriptionLengthFromRaw("Balanced"), DescriptionLength::balanced);
    // Rejected inputs show that parsing neither trims ("Power "), ignores case ("lite", "POWER")
    // nor accepts an empty string or other names.
    for (const char* raw : { "Power ", "lite", "Detailed", "Quick", "", "POWER" }) {
        SCOPED_TRACE(raw);
        EXPECT_FALSE(modelModeFromRaw(raw).has_value());
    }
    for (const char* raw : { "brief", "Brief ", "", "Detailed" }) {
        SCOPED_TRACE(raw);
        EXPECT_FALSE(descriptionLengthFromRaw(raw).has_value());
    }
}
