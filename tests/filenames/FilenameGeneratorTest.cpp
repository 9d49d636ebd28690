/*
 * Checks the filename generator against a fixed dictionary tagger, so each expected name depends
 * only on the tagging set here and not on a real language model. A parameterised suite sends a
 * description, extension, hash flag, length limit and gerund flag through one generator call per
 * case and compares the whole name. Separate tests pin the short hash on known texts, show how the
 * hash shortens the base name, and show that a trailing newline changes only the hash. The tagger
 * is a function-local static that every test shares, and each test builds its own generator over
 * it.
 */
#include "description/FilenameGenerator.h"

#include <QHash>
#include <QStringList>

#include "tests/filenames/QStringPrinting.h"

#include <gtest/gtest.h>

using namespace glintra;

namespace {

// Splits at spaces and tags each word from a fixed dictionary; words it does not
// list get no class and no lemma, as an untagged token would. A "#suffix" picks
// another entry for the same word and is not part of the word.
class StandInTagger : public WordTagger {
public:
    // What one dictionary key tags as; an empty lemma leaves only the word itself, as with "red",
    // which still appears in names as red.
    struct Entry {
        LexicalClass lexicalClass;
        std::optional<QString> lemma;
    };
    explicit StandInTagger(QHash<QString, Entry> dictionary)
        : dictionary(std::move(dictionary))
    {
    }

    // Looks each token up with its suffix still attached, so "sky" and "sky#n" find different
    // entries, but reports the word without the suffix. Tokens come back in text order, and runs
    // of spaces give no empty words. Example: "glow#n" yields the word "glow" as a noun with lemma
    // "glow".
    std::vector<TaggedWord> tag(const QString& text) const override
    {
        std::vector<TaggedWord> words;
        for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
            // The text before the first '#', or the whole token when it has none.
            const QString plain = word.section(u'#', 0, 0);
            // The lookup uses the full token, not the plain word, which is what lets the suffix
            // choose the entry.
            const auto entry = dictionary.constFind(word);
            if (entry == dictionary.cend())
                words.push_back({ plain, LexicalClass::other, std::nullopt });
            else
                words.push_back({ plain, entry->lexicalClass, entry->lemma });
        }
        return words;
    }

private:
    // Keyed by the full token, suffix included.
    QHash<QString, Entry> dictionary;
};

// Shorthands so that the dictionary table below stays readable.
const LexicalClass noun = LexicalClass::noun;
const LexicalClass verb = LexicalClass::verb;
const LexicalClass adjective = LexicalClass::adjective;
const LexicalClass other = LexicalClass::other;

// Built on the first call and kept until the program ends; the language guarantees that the static
// is initialised only once.
const StandInTagger& standIn()
{
    static const StandInTagger tagger({
        { u"red"_qs, { adjective, {} } },
        { u"car"_qs, { noun, {} } },
        { u"parked"_qs, { verb, u"park"_qs } },
        { u"beside"_qs, { other, u"beside"_qs } },
        { u"tree"_qs, { noun, u"tree"_qs } },
        { u"shiny"_qs, { adjective, {} } },
        { u"dog"_qs, { noun, {} } },
        { u"running"_qs, { verb, u"run"_qs } },
        { u"café"_qs, { noun, {} } },
        { u"naïve"_qs, { adjective, {} } },
        { u"doth"_qs, { verb, u"do"_qs } },
        { u"Cats"_qs, { noun, u"Cat"_qs } },
        // Same word, told apart by a suffix the dictionary strips off.
        { u"sky"_qs, { other, {} } },
        { u"sky#n"_qs, { noun, u"sky"_qs } },
        { u"sea"_qs, { noun, {} } },
        { u"glow"_qs, { other, {} } },
        { u"glow#n"_qs, { noun, u"glow"_qs } },
        { u"lamp"_qs, { adjective, {} } },
    });
    return tagger;
}

// One row of the parameterised suite; the fields map onto the FilenameGeneratorOptions constructor
// in the order extension, hash, maxLength, gerunds.
struct NameCase {
    // Becomes the gtest case name, so it must be unique and made only of letters, digits and
    // underscores.
    const char* name;
    QString description;
    QString extension;
    // When set, a dash and the short hash of the description go before the extension, though blank
    // descriptions still get the plain fallback name.
    bool hash;
    // Signed on purpose: the cases use 0 and -5, and both expect the fallback name.
    qint64 maxLength;
    // With it, "running" stays as written; without it, the lemma "run" is used.
    bool gerunds;
    QString expected;
};

class FilenameGeneratorNames : public ::testing::TestWithParam<NameCase> { };

TEST_P(FilenameGeneratorNames, MakesTheExpectedName)
{
    const NameCase& c = GetParam();
    const FilenameGenerator generator(standIn());
    EXPECT_EQ(generator.filename(c.description, FilenameGeneratorOptions(c.extension, c.hash, c.maxLength, c.gerunds)),
        c.expected);
}

// Eight words missing from the dictionary, so all tag as other with equal scores and keep their
// text order; appending two more shows that only the first eight are kept.
const QString eightWords = u"alpha bravo charlie delta echo foxtrot golf hotel"_qs;

// Blank input keeps the extension exactly as given, even an empty one ("image."), while a
// description with no usable word goes through the extension clean-up: "JPG" becomes "jpg" and an
// empty extension becomes jpg. The clean-up also drops a leading dot and inner dots ("tar.gz" to
// "targz") and falls back to jpg for non-ASCII letters. Limits of 0 or below give the fallback
// name, and a limit of 4 cuts "abc-defg" to "abc-".
INSTANTIATE_TEST_SUITE_P(Cases, FilenameGeneratorNames,
    ::testing::Values(
        // Blank descriptions keep the extension exactly as given.
        NameCase { "Blank", u" \n\t \n"_qs, u"PNG"_qs, false, 100, false, u"image.PNG"_qs },
        NameCase { "EmptyWithoutExtension", u""_qs, u""_qs, false, 100, false, u"image."_qs },
        NameCase { "BlankIgnoresHash", u"  "_qs, u"PNG"_qs, true, 100, false, u"image.PNG"_qs },
        // Nothing passes the filter.
        NameCase { "NoUsableWord", u"Is it 42?"_qs, u"JPG"_qs, false, 100, false, u"image.jpg"_qs },
        NameCase { "NoUsableWordNoExtension", u"Is it 42?"_qs, u""_qs, false, 100, false, u"image.jpg"_qs },
        NameCase { "StopWordByLemma", u"doth car"_qs, u"jpg"_qs, false, 100, false, u"car.jpg"_qs },
        NameCase { "LemmaLowerCased", u"Cats"_qs, u"jpg"_qs, false, 100, false, u"cat.jpg"_qs },
        // Extensions.
        NameCase { "DottedExtension", u"car"_qs, u".JPEG"_qs, false, 100, false, u"car.jpeg"_qs },
        NameCase { "TwoPartExtension", u"car"_qs, u"tar.gz"_qs, false, 100, false, u"car.targz"_qs },
        NameCase { "NonAsciiExtension", u"car"_qs, u"ÉÈ"_qs, false, 100, false, u"car.jpg"_qs },
        // Ranking: red 11, car 12, park 10, beside 7, tree 9.
        NameCase { "RankOrder", u"A red car parked beside a tree"_qs, u"jpg"_qs, false, 100, false,
            u"car-red-park-tree-beside.jpg"_qs },
        NameCase {
            "EqualScoresByPosition", u"shiny xyz dog"_qs, u"jpg"_qs, false, 100, false, u"shiny-dog-xyz.jpg"_qs },
        // sky: 10 at 0, then 12 at 1 as a noun; sea 11 at 2.
        NameCase { "RepeatKeepsBestScore", u"sky sky#n sea"_qs, u"jpg"_qs, false, 100, false, u"sky-sea.jpg"_qs },
        // glow: 10 at 0, again 10 at 3; lamp 10 at 1 stays behind the first glow.
        NameCase { "RepeatWithEqualScoreKeepsFirstPosition", u"glow lamp xyz glow#n"_qs, u"jpg"_qs, false, 100, false,
            u"glow-lamp-xyz.jpg"_qs },
        NameCase { "OnlyEightBest", eightWords + u" india juliet"_qs, u"jpg"_qs, false, 100, false,
            u"alpha-bravo-charlie-delta-echo-foxtrot-golf-hotel.jpg"_qs },
        NameCase { "Gerunds", u"running dog"_qs, u"jpg"_qs, false, 100, true, u"running-dog.jpg"_qs },
        NameCase { "LemmaOverGerund", u"running dog"_qs, u"jpg"_qs, false, 100, false, u"run-dog.jpg"_qs },
        // Non-ASCII letters pass the filter but not into the name.
        NameCase { "Cafe", u"café"_qs, u"jpg"_qs, false, 100, false, u"caf.jpg"_qs },
        NameCase { "Naive", u"naïve"_qs, u"jpg"_qs, false, 100, false, u"na-ve.jpg"_qs },
        NameCase { "DecomposedAccentPasses", u"cafe\u0301 dog"_qs, u"jpg"_qs, false, 100, false, u"dog-cafe.jpg"_qs },
        // Length limits.
        NameCase { "ZeroLength", u"car dog"_qs, u"jpg"_qs, false, 0, false, u"image.jpg"_qs },
        NameCase { "CutAfterDash", u"abc defg"_qs, u"jpg"_qs, false, 4, false, u"abc-.jpg"_qs },
        NameCase { "NegativeLength", u"car"_qs, u"jpg"_qs, false, -5, false, u"image.jpg"_qs },
        NameCase { "HashCutsToOneCharacter", u"abc defg"_qs, u"png"_qs, true, 5, false,
            u"a-"_qs + FilenameGenerator::shortHash(u"abc defg"_qs) + u".png"_qs }),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// Pins the short hash to fixed eight-character values, so any change to the hash or to how text is
// encoded before hashing shows up here, including for non-ASCII input.
TEST(FilenameGenerator, HashOfKnownTexts)
{
    const std::pair<QString, QString> cases[] = {
        { u""_qs, u"00000000"_qs },
        { u"a"_qs, u"ca2e9442"_qs },
        { u"The quick brown fox jumps over the lazy dog"_qs, u"519e91f5"_qs },
        { u"café"_qs, u"9096adf2"_qs },
    };
    // The text is added to the failure message to show which case broke.
    for (const auto& [text, hash] : cases)
        EXPECT_EQ(FilenameGenerator::shortHash(text), hash) << text.toStdString();
}

// Eight untagged words of 14 letters each join to 8 × 14 + 7 = 119 characters, over the limit of
// 100, so the base must shrink to make room for the hash.
TEST(FilenameGenerator, HashNameCutsTheBaseToLeaveRoomForTheHash)
{
    QStringList words;
    // Letters 'a' to 'h', one word each.
    for (char c = 'a'; c < 'a' + 8; ++c)
        words.append(QString(14, QChar(c)));
    const QString description = words.join(u' ');
    const FilenameGenerator generator(standIn());
    const QString name = generator.filename(description, FilenameGeneratorOptions(u"jpg"_qs, true, 100, false));
    // 91 base characters + 1 dash + 8 hash characters = 100, the limit; the extension is not
    // counted against it.
    EXPECT_EQ(name, words.join(u'-').left(91) + u'-' + FilenameGenerator::shortHash(description) + u".jpg"_qs);
}

// The words ignore the trailing newline, but the hash is taken over the raw text, so only the hash
// part differs.
TEST(FilenameGenerator, TrailingNewlineEntersOnlyTheHash)
{
    const FilenameGenerator generator(standIn());
    const FilenameGeneratorOptions options(u"jpg"_qs, true, 100, false);
    const QString plain = generator.filename(u"A red car parked beside a tree"_qs, options);
    const QString withNewline = generator.filename(u"A red car parked beside a tree\n"_qs, options);
    // Literal hashes, so that a change in hashing fails here even when both names would still
    // differ from each other.
    EXPECT_EQ(plain, u"car-red-park-tree-beside-b4346411.jpg"_qs);
    EXPECT_EQ(withNewline, u"car-red-park-tree-beside-4a7c4fb6.jpg"_qs);
}

} // namespace
