#include "ui/QualitySetting.h"

#include "common/Settings.h"
#include "ui/SettingsFormatting.h"

namespace glintra {

QualitySetting::QualitySetting(QObject* parent)
    : QObject(parent)
{
    connect(&Settings::instance(), &Settings::valueChanged, this, [this](const QString& key) {
        if (key == key_) Q_EMIT changed();
    });
}

void QualitySetting::setKey(const QString& key)
{
    if (key_ == key) return;
    key_ = key;
    Q_EMIT changed();
}

double QualitySetting::value() const { return key_.isEmpty() ? 0.0 : Settings::number(key_); }

QString QualitySetting::percentText() const { return SettingsFormatting::qualityPercentText(value()); }

void QualitySetting::setFromSlider(double position)
{
    if (key_.isEmpty()) return;
    Settings::setValue(key_, SettingsFormatting::snapQuality(position));
}

} // namespace glintra
