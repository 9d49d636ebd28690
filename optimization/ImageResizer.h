#pragma once

#include <QString>
#include <QUrl>

#include <exception>
#include <utility>

namespace glintra {

class ResizeError : public std::exception {
public:
    enum class Case {
        fileNotFound,
        fileNotWritable,
        invalidImage,
        destinationCreationFailed,
        imageRenderingFailed,
        resizeFailed,
        unsupportedFormat,
    };

    explicit ResizeError(Case errorCase)
        : case_(errorCase)
    {
    }
    Case errorCase() const { return case_; }
    QString errorDescription() const;
    const char* what() const noexcept override;
    bool operator==(const ResizeError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// Scales an image file down in place to fit a maximum size. Holds no state.
class ImageResizer {
public:
    // The maximum width and height from the settings, read at every call; 0 (unset) gives 2000.
    std::pair<double, double> maxDimensions() const;
    // Scales the file in place when it exceeds a limit. Throws ResizeError, or a
    // std::system_error when the final replace fails.
    void resizeImage(const QUrl& url, double maxWidth, double maxHeight) const;
};

} // namespace glintra
