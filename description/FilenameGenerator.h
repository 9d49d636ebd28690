#pragma once

#include "description/WordTagger.h"

#include <QString>

namespace glintra {

struct FilenameGeneratorOptions {
    FilenameGeneratorOptions(QString fileExtension, bool appendShortHash, qint64 maxBaseLength, bool preferGerunds)
        : fileExtension(std::move(fileExtension))
        , appendShortHash(appendShortHash)
        , maxBaseLength(maxBaseLength)
        , preferGerunds(preferGerunds)
    {
    }

    QString fileExtension; // as the caller has it: any case, possibly empty
    bool appendShortHash;
    qint64 maxBaseLength;
    bool preferGerunds; // keep "-ing" words as written instead of their lemma
};

// Turns a description into a short file name from its most telling words: nouns first,
// then verbs and adjectives, earlier words before later ones. Holds no state of its own.
class FilenameGenerator {
public:
    // Tags words with the process's default tagger.
    FilenameGenerator();
    // Tags words with the given tagger, which must outlive the generator.
    explicit FilenameGenerator(const WordTagger& tagger);

    // Never empty, never a path.
    QString filename(const QString& description, const FilenameGeneratorOptions& options) const;

    // Eight lower-case hex digits of the one-at-a-time hash of the text's UTF-8 bytes.
    static QString shortHash(const QString& text);

private:
    const WordTagger* tagger;
};

} // namespace glintra
