#include "ui/ImageSizeSetting.h"

#include "common/Settings.h"
#include "ui/SettingsFormatting.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>

#include <cmath>

namespace glintra {

ImageSizeSetting::ImageSizeSetting(QObject* parent)
    : QObject(parent)
{
    Settings& settings = Settings::instance();
    connect(&settings, &Settings::maxImageWidthChanged, this, [this] { sizeChanged(Dimension::Width); });
    connect(&settings, &Settings::maxImageHeightChanged, this, [this] { sizeChanged(Dimension::Height); });
    // The field follows changes of the locale.
    if (QCoreApplication* application = QCoreApplication::instance()) application->installEventFilter(this);
}

void ImageSizeSetting::setDimension(Dimension dimension)
{
    if (dimension_ == dimension) return;
    dimension_ = dimension;
    Q_EMIT changed();
}

double ImageSizeSetting::value() const
{
    return dimension_ == Dimension::Width ? Settings::maxImageWidth() : Settings::maxImageHeight();
}

void ImageSizeSetting::store(double size)
{
    // A size is a whole number of pixels, whether typed or set with the slider.
    const double pixels = std::round(size);
    if (dimension_ == Dimension::Width)
        Settings::setMaxImageWidth(pixels);
    else
        Settings::setMaxImageHeight(pixels);
}

QString ImageSizeSetting::text() const { return SettingsFormatting::formatImageSize(value(), QLocale()); }

bool ImageSizeSetting::submitText(const QString& text)
{
    if (text == this->text()) return false; // nothing typed: the key stays unset or as it is
    const auto typed = SettingsFormatting::parseImageSize(text, QLocale());
    if (!typed) {
        Q_EMIT changed(); // the field shows the stored value again
        return false;
    }
    store(*typed);
    return true;
}

void ImageSizeSetting::setFromSlider(double position) { store(position); }

void ImageSizeSetting::sizeChanged(Dimension dimension)
{
    if (dimension != dimension_) return;
    const double stored = value();
    const double clamped = SettingsFormatting::clampImageSize(stored);
    // Storing the clamped value announces the size again; then it is in range.
    if (clamped != stored)
        store(clamped);
    else
        Q_EMIT changed();
}

bool ImageSizeSetting::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::LocaleChange && watched == QCoreApplication::instance()) Q_EMIT changed();
    return QObject::eventFilter(watched, event);
}

} // namespace glintra
