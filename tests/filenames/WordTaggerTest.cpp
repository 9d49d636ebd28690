/*
 * Exercises the shared Apertium-backed tagger on real English: word classes and lemmas, characters
 * such as ^ $ [ ] / < > @ and backslash inside the text, independence of successive calls, use
 * from many threads, and the names the generator builds from real sentences. Every test goes
 * through the one instance from ApertiumWordTagger::shared(), except the last, which builds one
 * from a folder that does not exist. Whole-name checks use a FilenameGenerator built without
 * arguments.
 */
#include "description/WordTagger.h"
#include "description/FilenameGenerator.h"

#include <QFuture>
#include <QtConcurrent>

#include "tests/filenames/QStringPrinting.h"

#include <gtest/gtest.h>

using namespace glintra;

namespace {

// Shorthand for the shared instance that every test here reuses.
const ApertiumWordTagger& tagger() { return ApertiumWordTagger::shared(); }

// Returns the first tagged word whose surface form equals the given word, or nullopt; a later
// repeat of the same word in the text is never reached.
std::optional<TaggedWord> find(const std::vector<TaggedWord>& words, const QString& word)
{
    for (const TaggedWord& tagged : words)
        if (tagged.word == word) return tagged;
    return std::nullopt;
}

// One expectation: in this text, this word has this class and this lemma.
struct WordCase {
    QString text;
    QString word;
    LexicalClass lexicalClass;
    QString lemma;
};

TEST(ApertiumWordTagger, ClassesAndLemmas)
{
    const WordCase cases[] = {
        { u"A red car parked beside a tree"_qs, u"red"_qs, LexicalClass::adjective, u"red"_qs },
        { u"A red car parked beside a tree"_qs, u"car"_qs, LexicalClass::noun, u"car"_qs },
        { u"A red car parked beside a tree"_qs, u"parked"_qs, LexicalClass::verb, u"park"_qs },
        { u"A red car parked beside a tree"_qs, u"beside"_qs, LexicalClass::other, u"beside"_qs },
        { u"The children are playing"_qs, u"children"_qs, LexicalClass::noun, u"child"_qs },
        { u"The children are playing"_qs, u"are"_qs, LexicalClass::verb, u"be"_qs },
        { u"Paris at night"_qs, u"Paris"_qs, LexicalClass::noun, u"Paris"_qs },
        // Unknown words are nouns standing for themselves.
        { u"A zorblaxian beside a tree"_qs, u"zorblaxian"_qs, LexicalClass::noun, u"zorblaxian"_qs },
        // Phrases the dictionary reads as one unit still give their words.
        { u"An ice cream on a table"_qs, u"cream"_qs, LexicalClass::noun, u"cream"_qs },
        { u"Two living rooms"_qs, u"rooms"_qs, LexicalClass::noun, u"room"_qs },
        // Personal pronouns keep their own form, not the dictionary's placeholder.
        { u"A dog watching them"_qs, u"them"_qs, LexicalClass::other, u"them"_qs },
        // Each word keeps its own spelling, British or American.
        { u"A colorful kite"_qs, u"colorful"_qs, LexicalClass::adjective, u"colorful"_qs },
        { u"A colourful kite"_qs, u"colourful"_qs, LexicalClass::adjective, u"colourful"_qs },
        { u"A gray cat"_qs, u"gray"_qs, LexicalClass::adjective, u"gray"_qs },
        { u"A grey cat"_qs, u"grey"_qs, LexicalClass::adjective, u"grey"_qs },
        { u"Bright colors"_qs, u"colors"_qs, LexicalClass::noun, u"color"_qs },
        { u"Bright colours"_qs, u"colours"_qs, LexicalClass::noun, u"colour"_qs },
        { u"Neatly organized shelves"_qs, u"organized"_qs, LexicalClass::verb, u"organize"_qs },
    };
    // ASSERT_TRUE leaves the whole test at the first word that is missing, so the cases after it
    // go unchecked.
    for (const WordCase& c : cases) {
        const auto words = tagger().tag(c.text);
        const auto tagged = find(words, c.word);
        ASSERT_TRUE(tagged) << c.word.toStdString();
        EXPECT_EQ(tagged->lexicalClass, c.lexicalClass) << c.word.toStdString();
        // An absent lemma becomes an empty string here, which cannot match any of the expected
        // lemmas.
        EXPECT_EQ(tagged->lemma.value_or(QString()), c.lemma) << c.word.toStdString();
    }
}

// Only containment and two orderings are checked, so any extra tokens made from the punctuation do
// not fail the test.
TEST(ApertiumWordTagger, KeepsTextOrderAndReservedCharacters)
{
    QStringList words;
    for (const TaggedWord& tagged : tagger().tag(u"cat [dog] ^bird$ @fish /mouse <frog> \\ owl"_qs))
        words.append(tagged.word);
    for (const QString& expected : { u"cat"_qs, u"dog"_qs, u"bird"_qs, u"fish"_qs, u"mouse"_qs, u"frog"_qs, u"owl"_qs })
        EXPECT_TRUE(words.contains(expected)) << expected.toStdString() << " in " << words.join(u'|').toStdString();
    EXPECT_LT(words.indexOf(u"cat"_qs), words.indexOf(u"dog"_qs));
    EXPECT_LT(words.indexOf(u"frog"_qs), words.indexOf(u"owl"_qs));
}

TEST(ApertiumWordTagger, CallsDoNotLeakIntoEachOther)
{
    // The analyser's look-ahead must not carry the end of one text into the next.
    const auto first = tagger().tag(u"A red car parked beside a tree"_qs);
    // Alternating a short text with the long one repeatedly: "Two cats" must give exactly two
    // words each time, and the long sentence must keep the word count it had on the first call.
    for (int i = 0; i < 5; ++i) {
        const auto other = tagger().tag(u"Two cats"_qs);
        ASSERT_EQ(other.size(), 2u);
        EXPECT_EQ(other[1].word, u"cats"_qs);
        EXPECT_EQ(tagger().tag(u"A red car parked beside a tree"_qs).size(), first.size());
    }
    // Empty text must give no words at all.
    EXPECT_TRUE(tagger().tag(u""_qs).empty());
}

// Expected names are first computed on one thread, then 200 jobs run across the thread pool, each
// with a fresh generator.
TEST(ApertiumWordTagger, SafeFromManyThreads)
{
    const QStringList texts = { u"A red car parked beside a tree"_qs, u"Two gray cats sleeping on a sofa"_qs,
        u"A colourful kite over the beach"_qs, u"Children playing football in the park"_qs };
    std::vector<QString> expected;
    const FilenameGenerator generator;
    const FilenameGeneratorOptions options(u"jpg"_qs, false, 100, false);
    for (const QString& text : texts)
        expected.push_back(generator.filename(text, options));

    QList<int> jobs;
    for (int i = 0; i < 200; ++i)
        jobs.append(i);
    // blockingMapped returns results in input order, so names[i] belongs to text i % 4.
    const QList<QString> names = QtConcurrent::blockingMapped(
        jobs, [&](int i) { return FilenameGenerator().filename(texts[i % texts.size()], options); });
    for (int i = 0; i < jobs.size(); ++i)
        EXPECT_EQ(names[i], expected[i % texts.size()]);
}

// Whole names from real sentences, including non-ASCII letters that are dropped and a question
// with no usable word that gives the fallback.
TEST(ApertiumWordTagger, NamesFromRealSentences)
{
    const std::pair<QString, QString> cases[] = {
        { u"A red car parked beside a tree"_qs, u"car-red-park-tree-beside.jpg"_qs },
        { u"Two gray cats sleeping on a sofa"_qs, u"cat-two-gray-sleep-sofa.jpg"_qs },
        { u"A naïve painting of a café"_qs, u"painting-na-ve-caf.jpg"_qs },
        { u"Is it 42?"_qs, u"image.jpg"_qs },
        { u"An ice cream in front of the old post office"_qs, u"ice-cream-post-front-old-office.jpg"_qs },
    };
    const FilenameGenerator generator;
    for (const auto& [description, name] : cases)
        EXPECT_EQ(generator.filename(description, FilenameGeneratorOptions(u"jpg"_qs, false, 100, false)), name)
            << description.toStdString();
}

TEST(ApertiumWordTagger, MissingDataIsReportedByName)
{
    // FAIL() runs only if the constructor returns; an exception of another type escapes the catch
    // and gtest reports it as an error.
    try {
        ApertiumWordTagger missing("/nonexistent/apertium-data");
        FAIL() << "loaded from a missing folder";
    } catch (const std::runtime_error& error) {
        // The message must name the folder that was tried.
        EXPECT_NE(std::string(error.what()).find("/nonexistent/apertium-data"), std::string::npos);
    }
}

} // namespace
