#pragma once

#include "common/ImageFormat.h"

#include <vips/vips8>

#include <exception>
#include <optional>

namespace glintra {

// The encoders speak of the file type they write as its encoding.
using Encoding = ImageFormat;

// What one encoder is told.
struct EncoderSettings {
    Encoding encoding = Encoding::jpeg;
    // The encoder's own quality scale (1-100): JPEG, HEIF and WebP quality, the PNG palette
    // quantiser's target quality. Nothing: the codec's own default (or a lossless write).
    std::optional<int> q;
    bool lossless = false; // WebP lossless, PNG in full colour
    bool palette = false; // PNG quantised to a palette (libimagequant)
    bool chromaSubsampling = true; // JPEG and HEIF
    int gifBitDepth = 8; // GIF palette of 2^n colours

    bool operator==(const EncoderSettings&) const = default;
};

// For a quality from 0 to 1. At 1.0 and above JPEG, HEIF and WebP get no quality, so each
// codec writes its own default, and PNG stays in full colour; GIF keeps its full palette.
EncoderSettings encoderSettings(Encoding encoding, double quality);

// Nothing lossy beyond what the type itself forces: JPEG and HEIF at their top quality
// without chroma subsampling, PNG and WebP lossless, GIF with its full palette.
EncoderSettings highestQualitySettings(Encoding encoding);

// Whether the type holds more than one frame or page.
bool keepsPages(Encoding encoding);

class EncodingFailed : public std::exception {
public:
    const char* what() const noexcept override { return "image encoding failed"; }
};

// Writes the image to the open file at `path`, without metadata beyond what frames need
// (page height, delays, loop count). Throws EncodingFailed.
void encode(const vips::VImage& image, int descriptor, const char* path, const EncoderSettings& settings);

} // namespace glintra
