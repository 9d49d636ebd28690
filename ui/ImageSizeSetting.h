#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace glintra {

// One maximum-size row of the settings window: the stored size under `key` (or its
// default), the field's text in the user's locale, and the writes of field and slider.
// While the row exists, any change of its key is stored again limited to 100…5000.
class ImageSizeSetting : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString key READ key WRITE setKey NOTIFY changed)
    Q_PROPERTY(double value READ value NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)

public:
    explicit ImageSizeSetting(QObject* parent = nullptr);

    QString key() const { return key_; }
    void setKey(const QString& key);

    double value() const;
    QString text() const;

    // Text typed into the field: stored when it reads as a number, else the key
    // stays as it is. Returns whether anything was stored.
    Q_INVOKABLE bool submitText(const QString& text);
    Q_INVOKABLE void setFromSlider(double position);

Q_SIGNALS:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void keyChanged();

    QString key_;
};

} // namespace glintra
