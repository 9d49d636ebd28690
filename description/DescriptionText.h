#pragma once

#include <QString>

namespace glintra {

// The text with no control characters but line feeds: a carriage return with its line feed is
// one line feed, a tab a blank, and every other control character (escape, a lone carriage
// return, C1 controls) is dropped, so nothing of the kind reaches a row, a file name or the
// clipboard.
QString withoutControlCharacters(const QString& text);

} // namespace glintra
