/*
 * Builds small PNG byte streams in memory. pngHeaderClaiming writes the signature, then IHDR, IDAT
 * and IEND chunks through appendChunk. appendChunk frames each chunk as a big-endian length, then
 * the type and data, then a CRC-32 over type plus data. The IHDR width and height are whatever the
 * caller passes, so a file of a few dozen bytes can claim any size.
 */
#include "tests/support/ImageFixtures.h"

namespace glintra::test {

namespace {

quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        crc ^= static_cast<quint8>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void appendBigEndian(QByteArray& bytes, quint32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(static_cast<char>((value >> shift) & 0xffu));
}

void appendChunk(QByteArray& png, const char* type, const QByteArray& data)
{
    appendBigEndian(png, static_cast<quint32>(data.size()));
    // The CRC covers the chunk type and its data but not the length, so the two are joined before
    // hashing and appended as one piece.
    const QByteArray typed = QByteArray(type) + data;
    png.append(typed);
    appendBigEndian(png, crc32(typed));
}

} // namespace

QByteArray pngHeaderClaiming(quint32 width, quint32 height)
{
    QByteArray header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    header.append("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, no interlace
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", QByteArray("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)); // one zero byte, deflated
    appendChunk(png, "IEND", {});
    return png;
}

} // namespace glintra::test
