/*
 * Checks withoutControlCharacters against a table of input and expected pairs, converting both to
 * QString before comparing.
 */
#include "description/DescriptionText.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace glintra;
using namespace std::string_view_literals;

namespace {
// Passing the pointer and length, rather than relying on a terminator, keeps the embedded null in
// the null-character case from cutting the input short.
QString text(std::u16string_view characters) { return QString::fromUtf16(characters.data(), characters.size()); }
} // namespace

TEST(DescriptionText, KeepsLineFeedsAndDropsEveryOtherControlCharacter)
{
    // The expected text shows that only the escape character itself is removed, so the following
    // "[31m" stays. A carriage return before a line feed collapses into the line feed, and tabs
    // become spaces.
    const struct {
        std::u16string_view text;
        std::u16string_view expected;
    } cases[] = {
        { u"A dog on a beach."sv, u"A dog on a beach."sv },
        { u"A dog\u001b[31m on a beach."sv, u"A dog[31m on a beach."sv },
        { u"First line\r\nsecond line"sv, u"First line\nsecond line"sv },
        { u"A lone\r return"sv, u"A lone return"sv },
        { u"Tabs\tare\tblanks"sv, u"Tabs are blanks"sv },
        { u"Null\u0000, bell\u0007, delete\u007f and C1\u0085\u009b gone"sv, u"Null, bell, delete and C1 gone"sv },
        { u"Accents, caf\u00e9, \u732b and \U0001F415 stay\n"sv,
            u"Accents, caf\u00e9, \u732b and \U0001F415 stay\n"sv },
        { u"\u001b\r"sv, u""sv },
    };
    // The raw input is streamed into the failure message to identify which case failed.
    for (const auto& c : cases)
        EXPECT_EQ(withoutControlCharacters(text(c.text)), text(c.expected)) << text(c.text).toStdString();
}
