#pragma once

// Image files made in a test, for tests of every area that opens outside images.

#include <QByteArray>

namespace glintra::test {

// A PNG file with a valid header for an image of the given size and one tiny data chunk.
QByteArray pngHeaderClaiming(quint32 width, quint32 height);

} // namespace glintra::test
