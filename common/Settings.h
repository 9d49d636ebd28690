#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

namespace glintra {

// The user-defaults keys, spelled as they are stored.
namespace keys {
inline constexpr char selectedModelMode[] = "selectedModelMode";
inline constexpr char descriptionLength[] = "descriptionLength";
inline constexpr char copyDescriptionToClipboard[] = "copyDescriptionToClipboard";
inline constexpr char enableSmartFileRenaming[] = "enableSmartFileRenaming";
inline constexpr char enableImageCompression[] = "enableImageCompression";
inline constexpr char enableImageResize[] = "enableImageResize";
inline constexpr char jpegQuality[] = "jpegQuality";
inline constexpr char pngQuality[] = "pngQuality";
inline constexpr char gifQuality[] = "gifQuality";
inline constexpr char heifQuality[] = "heifQuality";
inline constexpr char webpQuality[] = "webpQuality";
inline constexpr char maxImageWidth[] = "maxImageWidth";
inline constexpr char maxImageHeight[] = "maxImageHeight";
} // namespace keys

// The user defaults: QSettings of organisation and application "Glintra".
// Every read goes to the store (nothing is cached); an unset key reads as its
// default and is never written by a read. Writes made through this class are
// announced, so views bound to a key follow changes made anywhere in the process.
// The properties are for QML bindings; C++ readers use the static functions.
class Settings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool copyDescriptionToClipboard READ copyDescriptionToClipboard WRITE setCopyDescriptionToClipboard NOTIFY valuesChanged)
    Q_PROPERTY(QString selectedModelMode READ selectedModelMode WRITE setSelectedModelMode NOTIFY valuesChanged)
    Q_PROPERTY(QString descriptionLength READ descriptionLength WRITE setDescriptionLength NOTIFY valuesChanged)
    Q_PROPERTY(bool enableSmartFileRenaming READ enableSmartFileRenaming WRITE setEnableSmartFileRenaming NOTIFY valuesChanged)
    Q_PROPERTY(bool enableImageCompression READ enableImageCompression WRITE setEnableImageCompression NOTIFY valuesChanged)
    Q_PROPERTY(bool enableImageResize READ enableImageResize WRITE setEnableImageResize NOTIFY valuesChanged)
    Q_PROPERTY(double jpegQuality READ jpegQuality WRITE setJpegQuality NOTIFY valuesChanged)
    Q_PROPERTY(double pngQuality READ pngQuality WRITE setPngQuality NOTIFY valuesChanged)
    Q_PROPERTY(double gifQuality READ gifQuality WRITE setGifQuality NOTIFY valuesChanged)
    Q_PROPERTY(double heifQuality READ heifQuality WRITE setHeifQuality NOTIFY valuesChanged)
    Q_PROPERTY(double webpQuality READ webpQuality WRITE setWebpQuality NOTIFY valuesChanged)
    Q_PROPERTY(double maxImageWidth READ maxImageWidth WRITE setMaxImageWidth NOTIFY valuesChanged)
    Q_PROPERTY(double maxImageHeight READ maxImageHeight WRITE setMaxImageHeight NOTIFY valuesChanged)

public:
    // The one instance that announces changes; lives as long as the process.
    static Settings& instance();

    // The default of a known key; an invalid QVariant for any other key.
    static QVariant defaultValue(const QString& key);
    static bool contains(const QString& key);

    // The stored value, or the key's default when unset.
    static QString string(const QString& key);
    static bool boolean(const QString& key);
    static double number(const QString& key);
    // The stored string, or nothing when unset (for readers that treat "unset" apart).
    static std::optional<QString> storedString(const QString& key);

    static void setValue(const QString& key, const QVariant& value);
    static void remove(const QString& key);

    Q_INVOKABLE bool isSet(const QString& key) const { return contains(key); }
    Q_INVOKABLE QVariant value(const QString& key) const;
    Q_INVOKABLE void write(const QString& key, const QVariant& value) { setValue(key, value); }

    bool copyDescriptionToClipboard() const { return boolean(keys::copyDescriptionToClipboard); }
    QString selectedModelMode() const { return string(keys::selectedModelMode); }
    QString descriptionLength() const { return string(keys::descriptionLength); }
    bool enableSmartFileRenaming() const { return boolean(keys::enableSmartFileRenaming); }
    bool enableImageCompression() const { return boolean(keys::enableImageCompression); }
    bool enableImageResize() const { return boolean(keys::enableImageResize); }
    double jpegQuality() const { return number(keys::jpegQuality); }
    double pngQuality() const { return number(keys::pngQuality); }
    double gifQuality() const { return number(keys::gifQuality); }
    double heifQuality() const { return number(keys::heifQuality); }
    double webpQuality() const { return number(keys::webpQuality); }
    double maxImageWidth() const { return number(keys::maxImageWidth); }
    double maxImageHeight() const { return number(keys::maxImageHeight); }

    void setCopyDescriptionToClipboard(bool v) { setValue(keys::copyDescriptionToClipboard, v); }
    void setSelectedModelMode(const QString& v) { setValue(keys::selectedModelMode, v); }
    void setDescriptionLength(const QString& v) { setValue(keys::descriptionLength, v); }
    void setEnableSmartFileRenaming(bool v) { setValue(keys::enableSmartFileRenaming, v); }
    void setEnableImageCompression(bool v) { setValue(keys::enableImageCompression, v); }
    void setEnableImageResize(bool v) { setValue(keys::enableImageResize, v); }
    void setJpegQuality(double v) { setValue(keys::jpegQuality, v); }
    void setPngQuality(double v) { setValue(keys::pngQuality, v); }
    void setGifQuality(double v) { setValue(keys::gifQuality, v); }
    void setHeifQuality(double v) { setValue(keys::heifQuality, v); }
    void setWebpQuality(double v) { setValue(keys::webpQuality, v); }
    void setMaxImageWidth(double v) { setValue(keys::maxImageWidth, v); }
    void setMaxImageHeight(double v) { setValue(keys::maxImageHeight, v); }

Q_SIGNALS:
    void valueChanged(const QString& key);
    void valuesChanged();

private:
    Settings() = default;
};

} // namespace glintra
