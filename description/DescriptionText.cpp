/*
 * Copies the string one code unit at a time, keeping line feeds and every character whose category
 * is not a control character.
 */
#include "description/DescriptionText.h"

namespace glintra {

QString withoutControlCharacters(const QString& text)
{
    QString kept;
    kept.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar character = text.at(i);
        // Skipping the carriage return lets the line feed after it be kept on the next pass, so a
        // CRLF pair becomes one line feed.
        if (character == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') continue;
        if (character == u'\t')
            kept += u' ';
        else if (character == u'\n' || character.category() != QChar::Other_Control)
            kept += character;
    }
    return kept;
}

} // namespace glintra
