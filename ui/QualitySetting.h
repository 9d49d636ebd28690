#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace glintra {

// One quality row of the settings window: the stored quality under `key` (or its
// default), its percentage, and the slider's writes in steps of 0.05.
class QualitySetting : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString key READ key WRITE setKey NOTIFY changed)
    Q_PROPERTY(double value READ value NOTIFY changed)
    Q_PROPERTY(QString percentText READ percentText NOTIFY changed)

public:
    explicit QualitySetting(QObject* parent = nullptr);

    QString key() const { return key_; }
    void setKey(const QString& key);

    double value() const;
    QString percentText() const;

    // Stores the slider's position, snapped to its step.
    Q_INVOKABLE void setFromSlider(double position);

Q_SIGNALS:
    void changed();

private:
    QString key_;
};

} // namespace glintra
