/*
 * Builds a file name from a description in a fixed pipeline. The tagger splits the text into words
 * with lemmas and classes, and filtering drops short words, words with non-letters and stop words.
 * Each remaining term is scored by its class and by how early it was kept, and repeated terms
 * collapse to their best occurrence. The top eight terms are joined with dashes and reduced to
 * ASCII, then an extension and optionally a hash of the description follow. The generator only
 * reads the tagger it points to.
 */
#include "description/FilenameGenerator.h"

#include <QRegularExpression>
#include <QSet>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <map>

namespace glintra {

namespace {

// Counted in grapheme clusters, so a word whose letters carry combining accents is measured by its
// visible letters.
constexpr qsizetype minimumWordLength = 3;
constexpr int termLimit = 8;
// The first kept term gets 10 extra points, the second 9, and from the eleventh term on nothing.
constexpr int earlyWordBonus = 10;
constexpr qint64 hashLength = 8;
const QString fallbackBaseName = QStringLiteral("image");
const QString fallbackExtension = QStringLiteral("jpg");

struct Token {
    QString word;
    QString lemma;
    LexicalClass lexicalClass;
};

struct KeptTerm {
    QString term;
    LexicalClass lexicalClass;
};

struct ScoredTerm {
    QString term;
    int score;
    int position;
};

// Checked against both the lower-cased word and its lemma, so a word whose lemma is listed drops
// out even when the word itself is not.
const QSet<QString>& stopWords()
{
    // Built once, thread-safely, and only read afterwards.
    static const QSet<QString> words = {
        u"a"_qs,
        u"an"_qs,
        u"and"_qs,
        u"are"_qs,
        u"as"_qs,
        u"at"_qs,
        u"be"_qs,
        u"by"_qs,
        u"for"_qs,
        u"from"_qs,
        u"has"_qs,
        u"he"_qs,
        u"in"_qs,
        u"is"_qs,
        u"it"_qs,
        u"its"_qs,
        u"of"_qs,
        u"on"_qs,
        u"that"_qs,
        u"the"_qs,
        u"to"_qs,
        u"was"_qs,
        u"will"_qs,
        u"with"_qs,
        u"this"_qs,
        u"these"_qs,
        u"those"_qs,
        u"they"_qs,
        u"we"_qs,
        u"you"_qs,
        u"your"_qs,
        u"i"_qs,
        u"me"_qs,
        u"my"_qs,
        u"mine"_qs,
        u"our"_qs,
        u"ours"_qs,
        u"us"_qs,
        u"him"_qs,
        u"his"_qs,
        u"her"_qs,
        u"hers"_qs,
        u"she"_qs,
        u"himself"_qs,
        u"herself"_qs,
        u"themselves"_qs,
        u"themself"_qs,
        u"itself"_qs,
        u"myself"_qs,
        u"yourself"_qs,
        u"yourselves"_qs,
        u"ourselves"_qs,
        u"have"_qs,
        u"had"_qs,
        u"having"_qs,
        u"do"_qs,
        u"does"_qs,
        u"did"_qs,
        u"doing"_qs,
        u"can"_qs,
        u"could"_qs,
        u"should"_qs,
        u"would"_qs,
        u"may"_qs,
        u"might"_qs,
        u"must"_qs,
        u"shall"_qs,
        u"am"_qs,
        u"were"_qs,
        u"been"_qs,
        u"being"_qs,
    };
    return words;
}

// User-perceived characters (grapheme clusters), as a reader counts them.
QStringList characters(const QString& text)
{
    QStringList result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end >= 0; end = finder.toNextBoundary()) {
        if (end > start) result.append(text.mid(start, end - start));
        start = end;
    }
    return result;
}

bool isLetter(const QString& character)
{
    // A character is a letter when its base scalar is; combining marks ride along.
    return !character.isEmpty() && QChar::isLetter(character.toUcs4().front());
}

std::vector<Token> collectTokens(const WordTagger& tagger, const QString& text)
{
    std::vector<Token> tokens;
    for (TaggedWord& tagged : tagger.tag(text)) {
        // A tagger that gives no lemma leaves the word as its own lemma.
        QString lemma = tagged.lemma.value_or(tagged.word);
        tokens.push_back({ std::move(tagged.word), std::move(lemma), tagged.lexicalClass });
    }
    return tokens;
}

std::optional<QString> normalizedTerm(const Token& token, const FilenameGeneratorOptions& options)
{
    const QString word = token.word.toLower();
    const QString lemma = token.lemma.toLower();
    const QStringList wordCharacters = characters(word);
    // The length and letter checks look at the word as written, not at the lemma; a digit, hyphen
    // or apostrophe anywhere rejects the word.
    if (wordCharacters.size() < minimumWordLength) return std::nullopt;
    if (!std::all_of(wordCharacters.begin(), wordCharacters.end(), isLetter)) return std::nullopt;
    if (stopWords().contains(word) || stopWords().contains(lemma)) return std::nullopt;
    if (options.preferGerunds && word.endsWith(u"ing")) return word;
    return lemma;
}

std::vector<KeptTerm> filterTokens(const std::vector<Token>& tokens, const FilenameGeneratorOptions& options)
{
    std::vector<KeptTerm> kept;
    for (const Token& token : tokens)
        if (auto term = normalizedTerm(token, options)) kept.push_back({ std::move(*term), token.lexicalClass });
    return kept;
}

int classBonus(LexicalClass lexicalClass)
{
    switch (lexicalClass) {
    case LexicalClass::noun:
        return 3;
    case LexicalClass::verb:
        return 2;
    case LexicalClass::adjective:
        return 1;
    case LexicalClass::other:
        break;
    }
    return 0;
}

std::vector<ScoredTerm> scoreTerms(const std::vector<KeptTerm>& terms)
{
    std::vector<ScoredTerm> scored;
    for (int i = 0; i < static_cast<int>(terms.size()); ++i)
        scored.push_back({ terms[i].term, classBonus(terms[i].lexicalClass) + std::max(0, earlyWordBonus - i), i });
    return scored;
}

QStringList topTerms(const std::vector<ScoredTerm>& scored, int limit)
{
    std::map<QString, ScoredTerm> best;
    for (const ScoredTerm& term : scored) {
        // A repeated term keeps its better occurrence: the higher score, or the earlier position
        // on a tie. A word kept as a verb at index 1 (2 + 9 = 11) beats the same word kept as a
        // noun at index 5 (3 + 5 = 8).
        auto [entry, inserted] = best.try_emplace(term.term, term);
        if (inserted) continue;
        ScoredTerm& current = entry->second;
        if (term.score > current.score || (term.score == current.score && term.position < current.position))
            current = term;
    }
    std::vector<ScoredTerm> ranked;
    for (const auto& [term, entry] : best)
        ranked.push_back(entry);
    // Positions are unique, so this order is total and does not depend on the map's alphabetical
    // order.
    std::sort(ranked.begin(), ranked.end(), [](const ScoredTerm& a, const ScoredTerm& b) {
        return a.score != b.score ? a.score > b.score : a.position < b.position;
    });
    QStringList result;
    for (int i = 0; i < std::min<int>(limit, static_cast<int>(ranked.size())); ++i)
        result.append(ranked[i].term);
    return result;
}

bool isAsciiLetterOrDigit(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

QString makeBaseName(const QStringList& terms, qint64 maxLength)
{
    // When every word was filtered out, the fallback name is used.
    if (terms.isEmpty()) return fallbackBaseName;
    QString base;
    // Each code point outside ASCII letters and digits becomes a dash. For example, "café-dog"
    // becomes "caf--dog", and the collapse below makes it "caf-dog".
    for (const char32_t c : terms.join(u'-').toLower().toUcs4())
        base += isAsciiLetterOrDigit(c) ? QChar(static_cast<char16_t>(c)) : QChar(u'-');
    static const QRegularExpression dashRuns(QStringLiteral("-{2,}"));
    base.replace(dashRuns, QStringLiteral("-"));
    while (base.startsWith(u'-'))
        base.remove(0, 1);
    while (base.endsWith(u'-'))
        base.chop(1);
    // Everything left is ASCII, so characters are code units here.
    base.truncate(std::max<qint64>(maxLength, 0));
    return base.isEmpty() ? fallbackBaseName : base;
}

QString sanitizedExtension(const QString& extension)
{
    QString result;
    for (const char32_t c : extension.toLower().toUcs4())
        if (isAsciiLetterOrDigit(c)) result += QChar(static_cast<char16_t>(c));
    // Dots and other marks are dropped: "JPEG" gives "jpeg", and an empty or all-symbol extension
    // gives "jpg".
    return result.isEmpty() ? fallbackExtension : result;
}

} // namespace

FilenameGenerator::FilenameGenerator()
    : tagger(&defaultWordTagger())
{
}

FilenameGenerator::FilenameGenerator(const WordTagger& tagger)
    : tagger(&tagger)
{
}

QString FilenameGenerator::filename(const QString& description, const FilenameGeneratorOptions& options) const
{
    const QString text = description.trimmed();
    if (text.isEmpty()) return fallbackBaseName + u'.' + options.fileExtension;

    const auto tokens = collectTokens(*tagger, text);
    const QStringList terms = topTerms(scoreTerms(filterTokens(tokens, options)), termLimit);
    const QString base = makeBaseName(terms, options.maxBaseLength);
    const QString extension = sanitizedExtension(options.fileExtension);
    if (!options.appendShortHash) return base + u'.' + extension;

    // Leaves room for the dash and the eight hash digits. With a maximum of 100 the base is cut to
    // 91, and 91 + 1 + 8 = 100; the cut never goes below one character.
    const qint64 cut = std::max<qint64>(options.maxBaseLength - hashLength - 1, 1);
    // The hash is taken of the untrimmed description, so descriptions that differ only in outer
    // whitespace get different hashes.
    return base.left(cut) + u'-' + shortHash(description) + u'.' + extension;
}

QString FilenameGenerator::shortHash(const QString& text)
{
    quint32 h = 0;
    // The arithmetic wraps modulo 2^32 on quint32. Each UTF-8 byte is mixed in as an unsigned
    // value, and the three steps after the loop spread the bits.
    for (const char byte : text.toUtf8()) {
        h += static_cast<unsigned char>(byte);
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return QStringLiteral("%1").arg(h, static_cast<int>(hashLength), 16, QChar(u'0'));
}

} // namespace glintra
