#pragma once

#include <QString>
#include <QUrl>

#include <ostream>

// Readable test failures for Qt strings and URLs.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QUrl& url, std::ostream* out) { *out << url.toString().toStdString(); }
