#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace glintra {

// One maximum-size row of the settings window: the stored maximum width or height (or its
// default), the field's text in the user's locale, and the writes of field and slider in
// whole pixels. While the row exists, any change of its size is stored again limited to
// 100…5000.
class ImageSizeSetting : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Dimension dimension READ dimension WRITE setDimension NOTIFY changed)
    Q_PROPERTY(double value READ value NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)

public:
    enum class Dimension { Width, Height };
    Q_ENUM(Dimension)

    explicit ImageSizeSetting(QObject* parent = nullptr);

    Dimension dimension() const { return dimension_; }
    void setDimension(Dimension dimension);

    double value() const;
    QString text() const;

    // Text typed into the field: stored, in whole pixels, when it reads as a number and
    // differs from what the field shows; else the stored size stays as it is. Returns
    // whether anything was stored.
    Q_INVOKABLE bool submitText(const QString& text);
    Q_INVOKABLE void setFromSlider(double position);

Q_SIGNALS:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sizeChanged(Dimension dimension);
    void store(double size);

    Dimension dimension_ = Dimension::Width;
};

} // namespace glintra
