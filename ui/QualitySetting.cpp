/*
 * Binds one format's stored quality to a settings row. Reads go straight to Settings, and writes
 * pass through SettingsFormatting::snapQuality. The format's quality signal from Settings, when
 * there is one, drives changed for value and percentText.
 */
#include "ui/QualitySetting.h"

#include "common/Settings.h"
#include "ui/SettingsFormatting.h"

namespace glintra {

QualitySetting::QualitySetting(ImageFormat format, QObject* parent)
    : QObject(parent)
    , format_(format)
{
    // When Settings names no signal for the format, no connection is made and changed never fires.
    if (const Settings::Signal announced = Settings::qualityChangedSignal(format_))
        connect(&Settings::instance(), announced, this, &QualitySetting::changed);
}

QString QualitySetting::label() const
{
    switch (format_) {
    case ImageFormat::jpeg:
        return QStringLiteral("JPEG Quality");
    case ImageFormat::png:
        return QStringLiteral("PNG Quality");
    case ImageFormat::gif:
        return QStringLiteral("GIF Quality");
    case ImageFormat::heif:
        return QStringLiteral("HEIF Quality");
    case ImageFormat::webp:
        return QStringLiteral("WebP Quality");
    case ImageFormat::tiff:
    case ImageFormat::bmp:
        break;
    }
    return {};
}

double QualitySetting::value() const { return Settings::quality(format_); }

QString QualitySetting::percentText() const { return SettingsFormatting::qualityPercentText(value()); }

void QualitySetting::setFromSlider(double position)
{
    // A position of 0.73 becomes round(14.6) / 20 = 0.75 before it is stored.
    Settings::setQuality(format_, SettingsFormatting::snapQuality(position));
}

} // namespace glintra
