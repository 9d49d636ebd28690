#include "description/WordTagger.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <apertium/hmm.h>
#include <lttoolbox/fst_processor.h>
#include <lttoolbox/input_file.h>
#include <unicode/ustdio.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

namespace glintra {

const std::filesystem::path ApertiumWordTagger::defaultDataDirectory = "/usr/share/apertium/apertium-eng-spa";

namespace {

constexpr char analyserFile[] = "eng-spa.automorf.bin";
constexpr char taggerFile[] = "eng-spa.prob";
// English generators of the same data: British spelling (the dictionary's own) and American.
constexpr char britishGeneratorFile[] = "spa-eng.autogen.bin";
constexpr char americanGeneratorFile[] = "spa-eng_US.autogen.bin";

// Apertium's placeholder lemma for personal pronouns; it is no word of the text.
const QString personalPronounLemma = QStringLiteral("prpers");

// The libraries read their input through a file name or a FILE; an anonymous in-memory
// file serves both without touching the disk.
class MemoryFile {
public:
    explicit MemoryFile(const std::string& contents)
        : descriptor(memfd_create("glintra-tagger", MFD_CLOEXEC))
    {
        if (descriptor < 0) throw std::runtime_error("Cannot create an in-memory file for the word tagger");
        size_t written = 0;
        while (written < contents.size()) {
            const ssize_t n = ::write(descriptor, contents.data() + written, contents.size() - written);
            if (n < 0) {
                ::close(descriptor);
                throw std::runtime_error("Cannot write the word tagger's input");
            }
            written += static_cast<size_t>(n);
        }
        // The tagger library ends the process on a file it cannot open, so make sure first.
        if (::access(path().c_str(), R_OK) != 0) {
            ::close(descriptor);
            throw std::runtime_error("Cannot reopen the word tagger's in-memory input");
        }
    }
    ~MemoryFile() { ::close(descriptor); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // A path that opens the file afresh from its start.
    std::string path() const { return "/proc/self/fd/" + std::to_string(descriptor); }

private:
    int descriptor;
};

// Collects what a library writes to a UFILE.
class OutputCapture {
public:
    OutputCapture()
        : file(open_memstream(&buffer, &size))
        , output(file ? u_finit(file, nullptr, "UTF-8") : nullptr)
    {
        if (!output) {
            if (file) std::fclose(file);
            std::free(buffer);
            throw std::runtime_error("Cannot capture the word tagger's output");
        }
    }
    ~OutputCapture()
    {
        if (output) u_fclose(output);
        if (file) std::fclose(file);
        std::free(buffer);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    UFILE* ufile() { return output; }

    std::string take()
    {
        u_fclose(output); // flushes; the FILE stays open (u_finit does not adopt it)
        output = nullptr;
        std::fflush(file);
        return std::string(buffer, size);
    }

private:
    char* buffer = nullptr;
    size_t size = 0;
    FILE* file;
    UFILE* output;
};

FILE* openData(const std::filesystem::path& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw std::runtime_error("Cannot open the word tagger's data file " + path.string());
    return file;
}

// Characters that the stream format reserves; a backslash makes them plain text.
bool isReserved(QChar c)
{
    static const QString reserved = QStringLiteral("\\^$@/<>[]{}");
    return reserved.contains(c);
}

QString escaped(const QString& text)
{
    QString result;
    result.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        if (isReserved(c)) result += u'\\';
        // The analyser treats the null character as a flush mark.
        result += c == QChar(0) ? QChar(u' ') : c;
    }
    return result;
}

// One lexical unit of the stream: "^surface/lemma<tag><tag>$" or "^surface/*surface$".
struct LexicalUnit {
    QString surface;
    QString lemma;
    QStringList tags;
    bool unknown = false;
};

// Reads the units of a stream in order; text between units (blanks) is skipped.
std::vector<LexicalUnit> parseUnits(const QString& stream)
{
    std::vector<LexicalUnit> units;
    const qsizetype n = stream.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = stream[i];
        if (c == u'\\') {
            i += 2;
            continue;
        }
        if (c != u'^') {
            ++i;
            continue;
        }
        ++i;
        // Fields of the unit: 0 surface, 1 first analysis, later ones ignored.
        LexicalUnit unit;
        int field = 0;
        bool inTag = false;
        bool analysisEnded = false;
        QString tag;
        while (i < n && stream[i] != u'$') {
            QChar ch = stream[i];
            const bool literal = ch == u'\\' && i + 1 < n;
            if (literal) ch = stream[++i];
            ++i;
            if (!literal && ch == u'/') {
                ++field;
                continue;
            }
            if (field == 0) {
                unit.surface += ch;
            } else if (field == 1 && !analysisEnded) {
                if (!literal && ch == u'<') {
                    inTag = true;
                    tag.clear();
                } else if (!literal && ch == u'>' && inTag) {
                    inTag = false;
                    unit.tags.append(tag);
                } else if (inTag) {
                    tag += ch;
                } else if (!literal && (ch == u'+' || ch == u'#') && !unit.tags.isEmpty()) {
                    // Joined or split multiword analyses: the first part names the class.
                    analysisEnded = true;
                } else if (!literal && ch == u'*' && unit.lemma.isEmpty() && unit.tags.isEmpty()) {
                    unit.unknown = true;
                } else if (unit.tags.isEmpty()) {
                    unit.lemma += ch;
                }
            }
        }
        ++i; // the closing '$'
        units.push_back(std::move(unit));
    }
    return units;
}

LexicalClass classOf(const QStringList& tags)
{
    if (tags.isEmpty()) return LexicalClass::other;
    const QString& category = tags.front();
    if (category == u"n" || category == u"np") return LexicalClass::noun;
    if (category == u"vblex" || category == u"vbser" || category == u"vbhaver" || category == u"vbmod")
        return LexicalClass::verb;
    if (category == u"adj") return LexicalClass::adjective;
    return LexicalClass::other;
}

// The tags of a lemma's dictionary form, for generating the lemma in another spelling.
QStringList lemmaFormTags(const QStringList& tags)
{
    switch (classOf(tags)) {
    case LexicalClass::noun:
        return tags.front() == u"n" ? QStringList { QStringLiteral("n"), QStringLiteral("sg") } : tags;
    case LexicalClass::verb:
        return { tags.front(), QStringLiteral("inf") };
    case LexicalClass::adjective: {
        QStringList result;
        for (const QString& tag : tags)
            if (tag != u"comp" && tag != u"sup") result.append(tag);
        return result;
    }
    case LexicalClass::other:
        break;
    }
    return tags;
}

QString unitText(const QString& lemma, const QStringList& tags)
{
    QString text = u'^' + escaped(lemma);
    for (const QString& tag : tags)
        text += u'<' + tag + u'>';
    return text + u'$';
}

// Splits at word boundaries and counts every word as a noun standing for itself, as the
// Apertium tagger does with words it does not know.
class PlainWordTagger final : public WordTagger {
public:
    std::vector<TaggedWord> tag(const QString& text) const override
    {
        std::vector<TaggedWord> words;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
        qsizetype start = 0;
        for (qsizetype end = finder.toNextBoundary(); end >= 0; end = finder.toNextBoundary()) {
            const QString piece = text.mid(start, end - start);
            if (!piece.trimmed().isEmpty()) words.push_back({ piece, LexicalClass::noun, piece });
            start = end;
        }
        return words;
    }
};

} // namespace

struct ApertiumWordTagger::Engine {
    FSTProcessor analyser;
    FSTProcessor britishGenerator;
    FSTProcessor americanGenerator;
    HMM tagger;
    // The libraries keep per-call state inside these objects.
    std::mutex mutex;

    explicit Engine(const std::filesystem::path& directory)
    {
        loadProcessor(analyser, directory / analyserFile);
        analyser.setDictionaryCaseMode(true);
        analyser.initAnalysis();
        loadProcessor(britishGenerator, directory / britishGeneratorFile);
        britishGenerator.initGeneration();
        loadProcessor(americanGenerator, directory / americanGeneratorFile);
        americanGenerator.initGeneration();

        FILE* probabilities = openData(directory / taggerFile);
        tagger.deserialise(probabilities);
        std::fclose(probabilities);
        tagger.set_show_sf(true);

        // Fails here, where the caller can choose another tagger, rather than on first use.
        disambiguate(analyse(QStringLiteral("test")));
    }

    static void loadProcessor(FSTProcessor& processor, const std::filesystem::path& path)
    {
        FILE* file = openData(path);
        processor.load(file);
        std::fclose(file);
        if (!processor.valid()) throw std::runtime_error("Invalid word tagger data in " + path.string());
    }

    QString analyse(const QString& text)
    {
        MemoryFile input(escaped(text).toStdString() + '\0');
        InputFile stream;
        if (!stream.open(input.path().c_str())) throw std::runtime_error("Cannot read the word tagger's input");
        OutputCapture output;
        // Only the null-flush path empties the processor's look-ahead buffer after a
        // text; without it, the next text would start with what is left of this one.
        analyser.setNullFlush(true);
        analyser.analysis(stream, output.ufile());
        return QString::fromStdString(output.take());
    }

    QString disambiguate(const QString& analysed)
    {
        MemoryFile input(analysed.toStdString());
        OutputCapture output;
        // HMM hides the base class overload that reads a named file.
        static_cast<Apertium::FILE_Tagger&>(tagger).tagger(input.path().c_str(), output.ufile());
        return QString::fromStdString(output.take());
    }

    // The surface form of lemma + tags, or nothing when the generator cannot make it.
    static std::optional<QString> generate(FSTProcessor& generator, const QString& lemma, const QStringList& tags)
    {
        MemoryFile input(unitText(lemma, tags).toStdString() + '\0');
        InputFile stream;
        if (!stream.open(input.path().c_str())) return std::nullopt;
        OutputCapture output;
        generator.setNullFlush(true);
        generator.generation(stream, output.ufile(), gm_unknown);
        // The null-flush path ends its output with a null character.
        const QString form = QString::fromStdString(output.take()).remove(QChar(0)).trimmed();
        if (form.isEmpty() || form.contains(u'#') || form.contains(u'<') || form.contains(u'^')) return std::nullopt;
        return form;
    }

    // The dictionary gives lemmas in British spelling ("colorful" -> "colourful").
    // A word is in American spelling when the American generator gives back the word
    // from its analysis and the British one does not; its lemma is then the American
    // form of the dictionary lemma, so "colorful" stays "colorful" and "colors" becomes "color".
    QString lemmaInWordSpelling(const QString& word, const QString& lemma, const QStringList& tags)
    {
        if (word.compare(lemma, Qt::CaseInsensitive) == 0 || tags.isEmpty()) return lemma;
        const auto american = generate(americanGenerator, lemma, tags);
        if (!american || american->compare(word, Qt::CaseInsensitive) != 0) return lemma;
        const auto british = generate(britishGenerator, lemma, tags);
        if (british && british->compare(word, Qt::CaseInsensitive) == 0) return lemma;
        return generate(americanGenerator, lemma, lemmaFormTags(tags)).value_or(lemma);
    }

    std::vector<TaggedWord> tag(const QString& text)
    {
        std::lock_guard lock(mutex);
        std::vector<TaggedWord> words;
        for (const LexicalUnit& unit : parseUnits(disambiguate(analyse(text)))) {
            const QStringList parts = unit.surface.split(u' ', Qt::SkipEmptyParts);
            if (parts.size() > 1) {
                appendMultiword(words, unit, parts);
                continue;
            }
            if (unit.unknown) {
                words.push_back({ unit.surface, LexicalClass::noun, unit.surface });
                continue;
            }
            TaggedWord word { unit.surface, classOf(unit.tags), std::nullopt };
            if (unit.lemma == personalPronounLemma)
                word.lemma = unit.surface;
            else if (!unit.lemma.isEmpty())
                word.lemma = word.lexicalClass == LexicalClass::other
                    ? unit.lemma
                    : lemmaInWordSpelling(unit.surface, unit.lemma, unit.tags);
            words.push_back(std::move(word));
        }
        return words;
    }

    // The dictionary reads some phrases as one unit ("ice cream", "in front of"); the
    // caller wants words, so each word of the phrase becomes a token of the unit's class.
    static void appendMultiword(std::vector<TaggedWord>& words, const LexicalUnit& unit, const QStringList& parts)
    {
        const QStringList lemmas = unit.lemma.split(u' ', Qt::SkipEmptyParts);
        const LexicalClass lexicalClass = unit.unknown ? LexicalClass::noun : classOf(unit.tags);
        for (qsizetype i = 0; i < parts.size(); ++i)
            words.push_back({ parts[i], lexicalClass, lemmas.size() == parts.size() ? lemmas[i] : parts[i] });
    }
};

ApertiumWordTagger::ApertiumWordTagger(const std::filesystem::path& dataDirectory)
    : engine(std::make_unique<Engine>(dataDirectory))
{
}

ApertiumWordTagger::~ApertiumWordTagger() = default;

const ApertiumWordTagger& ApertiumWordTagger::shared()
{
    static const ApertiumWordTagger tagger;
    return tagger;
}

std::vector<TaggedWord> ApertiumWordTagger::tag(const QString& text) const
{
    try {
        return engine->tag(text);
    } catch (const std::exception&) {
        // Out of file descriptors or memory: plain words still make a usable name.
        return PlainWordTagger().tag(text);
    }
}

const WordTagger& defaultWordTagger()
{
    static const WordTagger* const tagger = []() -> const WordTagger* {
        try {
            return &ApertiumWordTagger::shared();
        } catch (const std::exception&) {
            // Without the language data every word counts as an unknown noun.
            static const PlainWordTagger plain;
            return &plain;
        }
    }();
    return *tagger;
}

} // namespace glintra
