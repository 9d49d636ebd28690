#pragma once

#include "common/ImageFormat.h"
#include "optimization/SourceQuality.h"

#include <vips/vips8>

#include <cstdint>
#include <exception>
#include <optional>

namespace glintra {

// The encoders speak of the file type they write as its encoding.
using Encoding = ImageFormat;

// JPEG and HEIF colour resolution: the codec's choice (libvips keeps full colour from quality
// 90 up), or as told.
enum class ChromaSubsampling { automatic, on, off };

// What one encoder is told.
struct EncoderSettings {
    Encoding encoding = Encoding::jpeg;
    // The encoder's own quality scale (1-100): JPEG, HEIF and WebP quality, the PNG palette
    // quantiser's target quality. Nothing: the codec's own default (or a lossless write).
    std::optional<int> q;
    bool lossless = false; // WebP lossless, PNG in full colour
    bool palette = false; // PNG quantised to a palette (libimagequant)
    ChromaSubsampling chromaSubsampling = ChromaSubsampling::automatic; // JPEG and HEIF
    int gifBitDepth = 8; // GIF palette of 2^n colours

    bool operator==(const EncoderSettings&) const = default;
};

// For a quality from 0 to 1. At 1.0 and above WebP is lossless and PNG stays in full colour;
// GIF keeps its full palette; JPEG and HEIF get no quality, though at 1.0 the compressor never
// re-encodes them.
EncoderSettings encoderSettings(Encoding encoding, double quality);

// Whether the type only ever stores its pixels lossily (WebP may hold either).
bool isLossy(Encoding encoding);

// For a scaled image that no compression follows: it looks as the file did. JPEG at quality
// 95 with the source's chroma subsampling; WebP and HEIF lossy at a high quality (a lossless
// WebP stays lossless); PNG in full colour; GIF with its full palette. Never lossless from a
// lossy file, which would only make it larger.
EncoderSettings resizeSettings(Encoding encoding, const SourceQuality& source);
// A second try for a lossy type whose first write is not smaller than the file: a JPEG's own
// quality (at most 95), else the codec's usual default. None for the other types.
std::optional<EncoderSettings> smallerResizeSettings(Encoding encoding, const SourceQuality& source);

// Whether the type holds more than one frame or page.
bool keepsPages(Encoding encoding);

class EncodingFailed : public std::exception {
public:
    const char* what() const noexcept override { return "image encoding failed"; }
};

// How many encodes this process has run; tests count the writes of one step with it.
std::uint64_t encodesSoFar();

// Writes the image to the open file at `path`, without metadata beyond what frames need
// (page height, delays, loop count). Throws EncodingFailed.
void encode(const vips::VImage& image, int descriptor, const char* path, const EncoderSettings& settings);

} // namespace glintra
