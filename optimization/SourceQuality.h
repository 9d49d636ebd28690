#pragma once

#include <QString>

#include <optional>

namespace glintra {

// What an image file's own headers tell of how lossily it was written.
struct SourceQuality {
    // A JPEG's quality on libjpeg's 1-100 scale, estimated from its luminance quantisation
    // table; none for other files or tables that cannot be read.
    std::optional<int> jpegQ;
    // A JPEG whose colour is stored at a lower resolution than its brightness.
    bool chromaSubsampled = false;
    // A WebP file with lossless data (VP8L) rather than lossy (VP8).
    bool losslessWebp = false;
};

// Reads only the headers; a file that cannot be read gives the defaults.
SourceQuality sourceQualityOf(const QString& path);

// The quality at which libjpeg's standard luminance table scales to these 64 entries (any
// order), the closest one where none matches exactly.
int jpegQualityForLuminanceTable(const int (&entries)[64]);

} // namespace glintra
