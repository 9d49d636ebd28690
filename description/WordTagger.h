#pragma once

#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace glintra {

enum class LexicalClass { noun, verb, adjective, other };

// One token of a text: the word as it stands in the text, its class and, when the
// tagger knows it, its lemma.
struct TaggedWord {
    QString word;
    LexicalClass lexicalClass = LexicalClass::other;
    std::optional<QString> lemma;
};

// Splits a text into tokens in text order and tags each with its lexical class and lemma.
// Tokens may include punctuation; callers filter what they do not want.
class WordTagger {
public:
    virtual ~WordTagger() = default;
    virtual std::vector<TaggedWord> tag(const QString& text) const = 0;
};

// English tagging with Apertium: the lttoolbox morphological analyser and the HMM
// part-of-speech tagger of the English side of the English-Spanish language data,
// run in-process. The data is loaded once; tag() may be called from any thread.
class ApertiumWordTagger final : public WordTagger {
public:
    static const std::filesystem::path defaultDataDirectory;

    // The process-wide tagger over the installed data.
    static const ApertiumWordTagger& shared();

    // Throws std::runtime_error naming the file when the data cannot be loaded.
    explicit ApertiumWordTagger(const std::filesystem::path& dataDirectory = defaultDataDirectory);
    ~ApertiumWordTagger() override;

    std::vector<TaggedWord> tag(const QString& text) const override;

private:
    struct Engine;
    std::unique_ptr<Engine> engine;
};

// The tagger the file-name generator uses by default: Apertium when its data loads,
// otherwise a plain word splitter that treats every word as an unknown noun.
const WordTagger& defaultWordTagger();

} // namespace glintra
