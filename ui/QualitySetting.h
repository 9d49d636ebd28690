#pragma once

#include "common/ImageFormat.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace glintra {

// One quality row of the settings window: the stored quality of one compressible format
// (or its default), its label and percentage, and the slider's writes in steps of 0.05.
class QualitySetting : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by SettingsViewModel")
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(double value READ value NOTIFY changed)
    Q_PROPERTY(QString percentText READ percentText NOTIFY changed)

public:
    explicit QualitySetting(ImageFormat format, QObject* parent = nullptr);

    ImageFormat format() const { return format_; }
    QString label() const; // "JPEG Quality", ...
    double value() const;
    QString percentText() const;

    // Stores the slider's position, snapped to its step.
    Q_INVOKABLE void setFromSlider(double position);

Q_SIGNALS:
    void changed();

private:
    ImageFormat format_;
};

} // namespace glintra
