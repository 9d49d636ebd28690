#include "ui/ImageSizeSetting.h"

#include "common/Settings.h"
#include "ui/SettingsFormatting.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>

namespace glintra {

ImageSizeSetting::ImageSizeSetting(QObject* parent)
    : QObject(parent)
{
    connect(&Settings::instance(), &Settings::valueChanged, this, [this](const QString& key) {
        if (key == key_) keyChanged();
    });
    // The field follows changes of the locale.
    if (QCoreApplication* application = QCoreApplication::instance()) application->installEventFilter(this);
}

void ImageSizeSetting::setKey(const QString& key)
{
    if (key_ == key) return;
    key_ = key;
    Q_EMIT changed();
}

double ImageSizeSetting::value() const { return key_.isEmpty() ? 0.0 : Settings::number(key_); }

QString ImageSizeSetting::text() const { return SettingsFormatting::formatImageSize(value(), QLocale()); }

bool ImageSizeSetting::submitText(const QString& text)
{
    const auto typed = SettingsFormatting::parseImageSize(text, QLocale());
    if (!typed || key_.isEmpty()) {
        Q_EMIT changed(); // the field shows the stored value again
        return false;
    }
    Settings::setValue(key_, *typed);
    return true;
}

void ImageSizeSetting::setFromSlider(double position)
{
    if (!key_.isEmpty()) Settings::setValue(key_, position);
}

void ImageSizeSetting::keyChanged()
{
    const double stored = value();
    const double clamped = SettingsFormatting::clampImageSize(stored);
    // Storing the clamped value announces the key again; then it is in range.
    if (clamped != stored)
        Settings::setValue(key_, clamped);
    else
        Q_EMIT changed();
}

bool ImageSizeSetting::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::LocaleChange && watched == QCoreApplication::instance()) Q_EMIT changed();
    return QObject::eventFilter(watched, event);
}

} // namespace glintra
