#pragma once

#include "common/Image.h"

#include <QImage>
#include <QRectF>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace glintra {

// The outcome of one compression: the file's byte counts before and after.
struct OptimizationInfo {
    qint64 originalSize = 0;
    qint64 compressedSize = 0;

    bool operator==(const OptimizationInfo&) const = default;
};

// The line a row shows under its description for a compression.
QString optimizationLine(const OptimizationInfo& info);

// One row of a main window's result list.
struct ProcessedImage {
    QUuid id;
    QImage thumbnail;
    std::optional<QUrl> originalURL;
    QString description;
    std::optional<QString> errorMessage;
    bool isProcessing = true;
    std::optional<QString> renamedFilename;
    std::optional<OptimizationInfo> optimizationInfo;

    // A new row in its processing state, with a fresh id.
    static ProcessedImage make(QImage thumbnail, std::optional<QUrl> url);
    // The row that takes this one's place after its file was renamed: a fresh id,
    // the new file and its name, everything else kept.
    ProcessedImage renamed(const QUrl& newURL) const;

    // Thumbnail and file are not compared: the list redraws on changes of the rest.
    bool operator==(const ProcessedImage& other) const;
};

inline constexpr double thumbnailSide = 50;

// The centred square of a w × h image that the thumbnail shows.
QRectF thumbnailSourceSquare(double width, double height);
// A transparent side × side image: the thumbnail of an image whose pixels cannot be read.
QImage emptyThumbnail(double side);
// The centred square of the image scaled into a side × side image.
QImage makeThumbnail(const Image& image, double side);

} // namespace glintra
