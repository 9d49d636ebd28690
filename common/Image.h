#pragma once

#include <QImage>
#include <QString>

#include <vips/vips8>

#include <optional>

namespace glintra {

// A decoded image as the application passes it around: a libvips image, shared and
// immutable (libvips evaluates lazily, so pixels are read when first needed).
class Image {
public:
    // Nothing when the file does not open as an image.
    static std::optional<Image> open(const QString& path);
    // An image made from pixels Qt holds (a row's thumbnail); nothing for a null image.
    static std::optional<Image> fromQImage(const QImage& image);

    int width() const { return image_.width(); }
    int height() const { return image_.height(); }
    const vips::VImage& vips() const { return image_; }

    // Makes sure libvips is started; safe to call from any thread, any number of times.
    static void initialiseVips();

private:
    explicit Image(vips::VImage image)
        : image_(std::move(image))
    {
    }

    vips::VImage image_;
};

} // namespace glintra
