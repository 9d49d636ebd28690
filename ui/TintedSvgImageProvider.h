#pragma once

#include <QQuickImageProvider>

namespace glintra {

// Draws our SVG images in a colour of the caller's choosing: "currentColor" in
// the file becomes the tint. Ids read "<name>/<rrggbb>", for qrc:/glintra/images/<name>.svg,
// e.g. image://tinted/EyeIris/007aff.
class TintedSvgImageProvider : public QQuickImageProvider {
public:
    static constexpr char providerId[] = "tinted";

    TintedSvgImageProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The same drawing for C++ callers; a null image for an unknown name or colour.
    static QImage render(const QString& name, const QColor& tint, const QSize& requestedSize);
};

} // namespace glintra
