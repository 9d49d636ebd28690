/*
 * Estimates how lossily a JPEG or WebP file was written, reading only its first bytes.
 * sourceQualityOf picks a parser from the file's opening bytes and fills a SourceQuality that
 * starts at its defaults. readJpeg walks marker segments up to the first scan, taking the quality
 * from quantisation table 0 and the subsampling from the frame header. readWebp walks RIFF chunks
 * until the first image chunk tells lossless from lossy. A malformed header, or one cut off by the
 * read limit, just ends the walk and keeps whatever was found so far.
 */
#include "optimization/SourceQuality.h"

#include <QFile>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace glintra {
namespace {

// libjpeg's standard luminance quantisation table (the JPEG standard's Annex K), the basis
// that its quality setting scales.
constexpr std::array<int, 64> standardLuminance = {
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, //
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62, //
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92, //
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99, //
};
constexpr int highestQ = 100;
// Enough of a file to hold its headers; quantisation tables and frame headers come early.
constexpr qint64 headerBytes = 256 * 1024;

// Scales one entry of the standard table for quality q, which must be at least 1 or the division
// fails. q 50 leaves 16 as 16, q 25 doubles the scale so 16 gives 32, and q 90 gives
// (16*20+50)/100 = 3. Results are clamped to 1..255.
int scaledEntry(int base, int q)
{
    const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    const int entry = (base * scale + 50) / 100;
    return entry < 1 ? 1 : (entry > 255 ? 255 : entry);
}

// Goes through unsigned char so that bytes of 0x80 and above do not turn negative when widened.
unsigned byteAt(const QByteArray& bytes, qsizetype at) { return static_cast<unsigned char>(bytes.at(at)); }
unsigned bigEndian16(const QByteArray& bytes, qsizetype at) { return byteAt(bytes, at) << 8 | byteAt(bytes, at + 1); }
unsigned littleEndian32(const QByteArray& bytes, qsizetype at)
{
    return byteAt(bytes, at) | byteAt(bytes, at + 1) << 8 | byteAt(bytes, at + 2) << 16 | byteAt(bytes, at + 3) << 24;
}

void readJpeg(const QByteArray& bytes, SourceQuality& quality)
{
    // Starts just after the two start-of-image bytes. A byte other than FF where a marker should
    // be ends the walk.
    qsizetype at = 2;
    while (at + 4 <= bytes.size()) {
        if (byteAt(bytes, at) != 0xFF) return;
        const unsigned marker = byteAt(bytes, at + 1);
        if (marker == 0xFF) {
            ++at; // fill byte
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return; // end of image, start of scan
        // The two-byte big-endian length counts itself but not the FF and marker bytes, so the
        // next segment starts at at + 2 + length.
        const qsizetype length = bigEndian16(bytes, at + 2);
        const qsizetype start = at + 4;
        const qsizetype end = at + 2 + length;
        // A length below 2, or a segment running past the bytes read, stops the walk, so no read
        // below goes out of range.
        if (length < 2 || end > bytes.size()) return;
        if (marker == 0xDB) {
            for (qsizetype table = start; table < end;) {
                const unsigned precisionAndId = byteAt(bytes, table);
                // The high nibble is the precision (nonzero means 16-bit entries, 129 bytes per
                // table instead of 65) and the low nibble is the table id. One segment may hold
                // several tables.
                const bool wide = (precisionAndId >> 4) != 0;
                const qsizetype size = 1 + 64 * (wide ? 2 : 1);
                if (table + size > end) break;
                // Only table 0 is read as luminance, and a later table 0 overwrites an earlier
                // estimate.
                if ((precisionAndId & 0x0F) == 0) {
                    int entries[64];
                    for (int i = 0; i < 64; ++i)
                        entries[i] = static_cast<int>(
                            wide ? bigEndian16(bytes, table + 1 + 2 * i) : byteAt(bytes, table + 1 + i));
                    quality.jpegQ = jpegQualityForLuminanceTable(entries);
                }
                table += size;
            }
        } else if ((marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC5 && marker <= 0xC7)
            || (marker >= 0xC9 && marker <= 0xCB) || (marker >= 0xCD && marker <= 0xCF)) {
            // Frame header: each component's sampling factors; the first is brightness.
            const unsigned components = start + 5 < end ? byteAt(bytes, start + 5) : 0;
            // Each component takes 3 bytes (id, sampling byte, table) after the count at start +
            // 5, so the first two sampling bytes sit at start + 7 and start + 10.
            if (components >= 3 && start + 6 + 3 * components <= end) {
                const unsigned luma = byteAt(bytes, start + 7);
                const unsigned chroma = byteAt(bytes, start + 10);
                // The horizontal factor is in the high nibble and the vertical in the low. Luma
                // 0x22 with chroma 0x11 counts as subsampled; 0x11 with 0x11 does not.
                quality.chromaSubsampled = (luma >> 4) > (chroma >> 4) || (luma & 0x0F) > (chroma & 0x0F);
            }
        }
        at = end;
    }
}

void readWebp(const QByteArray& bytes, SourceQuality& quality)
{
    // RIFF chunks after the 12-byte file header; frames of an animation hold their data 16
    // bytes into their own chunk.
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray fourcc = bytes.mid(at, 4);
        const qsizetype size = littleEndian32(bytes, at + 4);
        // The first image chunk decides: VP8L sets lossless, and VP8 stops the walk with the
        // default lossy reading.
        if (fourcc == "VP8L") {
            quality.losslessWebp = true;
            return;
        }
        if (fourcc == "VP8 ") return;
        if (fourcc == "ANMF") {
            // Steps into the frame's nested chunks instead of skipping over the whole frame.
            at += 8 + 16;
            continue;
        }
        // Each chunk is a four-byte tag plus a little-endian size, and an odd-sized payload
        // carries one pad byte, hence size & 1.
        at += 8 + size + (size & 1);
    }
}

} // namespace

// Only sums are compared against each scaled standard table. The strict < keeps the lowest q on a
// tie. A table identical to the standard one matches q 50 exactly, since a scale of 100 leaves
// every entry unchanged.
int jpegQualityForLuminanceTable(const int (&entries)[64])
{
    long sum = 0;
    for (int entry : entries)
        sum += entry;
    // The sum does not depend on the order the table is stored in.
    int best = highestQ;
    long bestDistance = std::numeric_limits<long>::max();
    for (int q = 1; q <= highestQ; ++q) {
        long standardSum = 0;
        for (int base : standardLuminance)
            standardSum += scaledEntry(base, q);
        const long distance = std::labs(standardSum - sum);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = q;
        }
    }
    return best;
}

SourceQuality sourceQualityOf(const QString& path)
{
    SourceQuality quality;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return quality;
    const QByteArray bytes = file.read(headerBytes);
    // JPEG is recognised by its first two bytes, and WebP by RIFF at offset 0 and WEBP at offset
    // 8. Any other file keeps the defaults.
    if (bytes.startsWith("\xFF\xD8"))
        readJpeg(bytes, quality);
    else if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP")
        readWebp(bytes, quality);
    return quality;
}

} // namespace glintra
