/*
 * Test helpers that build small libvips images, either from literal 8-bit values or in one solid
 * colour, and read pixels back as doubles. Both builders call startVips first, so libvips is
 * started once per process before any image exists. The images they return are tagged B_W for
 * fewer than three bands and sRGB otherwise.
 */
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <vector>

namespace glintra::runtime::testing {

inline void startVips()
{
    // The static local runs VIPS_INIT only on the first call; its result is kept only to force
    // that single run.
    static const bool started = VIPS_INIT("runtime-tests") == 0;
    (void)started;
}

// An image made from the given 8-bit values, band-interleaved, tagged sRGB (or B_W for one band).
inline vips::VImage imageFromBytes(const std::vector<uint8_t>& values, int width, int height, int bands)
{
    startVips();
    // The values are copied, so the caller's vector need not outlive the image.
    VipsImage* owned
        = vips_image_new_from_memory_copy(values.data(), values.size(), width, height, bands, VIPS_FORMAT_UCHAR);
    vips::VImage image(owned);
    const VipsInterpretation interpretation = bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    // copy here changes only the interpretation tag, not the pixel values.
    return image.copy(vips::VImage::option()->set("interpretation", interpretation));
}

inline vips::VImage solidImage(int width, int height, std::vector<double> colour)
{
    startVips();
    const int bands = static_cast<int>(colour.size());
    // Adding the colour vector sets one constant per band on a black image; the cast then stores
    // it as 8-bit.
    vips::VImage image = (vips::VImage::black(width, height, vips::VImage::option()->set("bands", bands)) + colour)
                             .cast(VIPS_FORMAT_UCHAR);
    return image.copy(
        vips::VImage::option()->set("interpretation", bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

// Reads every pixel of a (small) image as doubles, band-interleaved.
inline std::vector<double> pixelsOf(const vips::VImage& image)
{
    // copy_memory renders the cast image into one memory buffer, so data() can be read as width ×
    // height × bands doubles.
    const vips::VImage doubles = image.cast(VIPS_FORMAT_DOUBLE).copy_memory();
    const auto* data = static_cast<const double*>(doubles.data());
    return { data, data + static_cast<size_t>(doubles.width()) * doubles.height() * doubles.bands() };
}

} // namespace glintra::runtime::testing
