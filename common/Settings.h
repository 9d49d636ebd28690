#pragma once

#include "common/ImageFormat.h"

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
// Every read goes to the store (nothing is cached), so a value is read at the moment it is
// used; an unset key reads as its default and is never written by a read. Writes made in
// this process are announced by the key's own signal, so views bound to it follow changes
// made anywhere. C++ reads and writes through the typed static functions, QML through the
// properties; nothing outside this class names a key to read or write it, except tests and
// the migration of outdated stored values (the raw store functions at the end).
class Settings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool copyDescriptionToClipboard READ copyDescriptionToClipboard WRITE setCopyDescriptionToClipboard
            NOTIFY copyDescriptionToClipboardChanged)
    Q_PROPERTY(
        QString selectedModelMode READ selectedModelMode WRITE setSelectedModelMode NOTIFY selectedModelModeChanged)
    Q_PROPERTY(
        QString descriptionLength READ descriptionLength WRITE setDescriptionLength NOTIFY descriptionLengthChanged)
    Q_PROPERTY(bool enableSmartFileRenaming READ enableSmartFileRenaming WRITE setEnableSmartFileRenaming NOTIFY
            enableSmartFileRenamingChanged)
    Q_PROPERTY(bool enableImageCompression READ enableImageCompression WRITE setEnableImageCompression NOTIFY
            enableImageCompressionChanged)
    Q_PROPERTY(bool enableImageResize READ enableImageResize WRITE setEnableImageResize NOTIFY enableImageResizeChanged)
    Q_PROPERTY(double jpegQuality READ jpegQuality WRITE setJpegQuality NOTIFY jpegQualityChanged)
    Q_PROPERTY(double pngQuality READ pngQuality WRITE setPngQuality NOTIFY pngQualityChanged)
    Q_PROPERTY(double gifQuality READ gifQuality WRITE setGifQuality NOTIFY gifQualityChanged)
    Q_PROPERTY(double heifQuality READ heifQuality WRITE setHeifQuality NOTIFY heifQualityChanged)
    Q_PROPERTY(double webpQuality READ webpQuality WRITE setWebpQuality NOTIFY webpQualityChanged)
    Q_PROPERTY(double maxImageWidth READ maxImageWidth WRITE setMaxImageWidth NOTIFY maxImageWidthChanged)
    Q_PROPERTY(double maxImageHeight READ maxImageHeight WRITE setMaxImageHeight NOTIFY maxImageHeightChanged)

public:
    // The one instance that announces changes; lives as long as the process.
    static Settings& instance();

    // The main window's switches and the engine's choices.
    static bool copyDescriptionToClipboard();
    static QString selectedModelMode(); // the stored raw value, "Power" when unset
    static QString descriptionLength(); // the stored raw value, "Brief" when unset
    static bool enableSmartFileRenaming();
    static bool enableImageCompression();
    static bool enableImageResize();
    // The compressor's quality of a compressible format, 1.0 when unset.
    static double quality(ImageFormat format);
    // The resizer's limits, 2000 each when unset.
    static double maxImageWidth();
    static double maxImageHeight();

    static void setCopyDescriptionToClipboard(bool value);
    static void setSelectedModelMode(const QString& raw);
    static void setDescriptionLength(const QString& raw);
    static void setEnableSmartFileRenaming(bool value);
    static void setEnableImageCompression(bool value);
    static void setEnableImageResize(bool value);
    static void setQuality(ImageFormat format, double value);
    static void setMaxImageWidth(double value);
    static void setMaxImageHeight(double value);

    // The qualities one by one, for the properties.
    static double jpegQuality() { return quality(ImageFormat::jpeg); }
    static double pngQuality() { return quality(ImageFormat::png); }
    static double gifQuality() { return quality(ImageFormat::gif); }
    static double heifQuality() { return quality(ImageFormat::heif); }
    static double webpQuality() { return quality(ImageFormat::webp); }
    static void setJpegQuality(double v) { setQuality(ImageFormat::jpeg, v); }
    static void setPngQuality(double v) { setQuality(ImageFormat::png, v); }
    static void setGifQuality(double v) { setQuality(ImageFormat::gif, v); }
    static void setHeifQuality(double v) { setQuality(ImageFormat::heif, v); }
    static void setWebpQuality(double v) { setQuality(ImageFormat::webp, v); }
    // The signal that announces the quality of a compressible format; nullptr for others.
    using Signal = void (Settings::*)();
    static Signal qualityChangedSignal(ImageFormat format);

    // The raw store, by key: for tests and for rewriting outdated stored values.
    static QVariant defaultValue(const QString& key); // invalid for an unknown key
    static bool contains(const QString& key);
    static QString string(const QString& key);
    static bool boolean(const QString& key);
    static double number(const QString& key);
    // The stored string, or nothing when unset (for readers that treat "unset" apart).
    static std::optional<QString> storedString(const QString& key);
    static void setValue(const QString& key, const QVariant& value);
    static void remove(const QString& key);
    // Whether the key is stored at all; the settings window's tests check that showing a
    // default never writes it.
    Q_INVOKABLE bool isSet(const QString& key) const { return contains(key); }

Q_SIGNALS:
    void copyDescriptionToClipboardChanged();
    void selectedModelModeChanged();
    void descriptionLengthChanged();
    void enableSmartFileRenamingChanged();
    void enableImageCompressionChanged();
    void enableImageResizeChanged();
    void jpegQualityChanged();
    void pngQualityChanged();
    void gifQualityChanged();
    void heifQualityChanged();
    void webpQualityChanged();
    void maxImageWidthChanged();
    void maxImageHeightChanged();
    // Every write, by key, after the key's own signal.
    void valueChanged(const QString& key);

private:
    Settings() = default;
};

} // namespace glintra
