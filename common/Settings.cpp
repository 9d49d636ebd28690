/*
 * Keeps the user settings in QSettings and announces changes to them. keyRows lists each key's
 * default and its change signal. Reads go through read(), which opens the store afresh and
 * converts the stored value to the type of the default. Writes go through setValue or remove,
 * which sync the store and then emit the key's own signal followed by valueChanged, always from
 * the one instance().
 */
#include "common/Settings.h"

#include <QSettings>

#include <array>

namespace glintra {
namespace {

constexpr char organisationName[] = "Glintra";
constexpr char applicationName[] = "Glintra";

// Every key once: its default and the signal that announces it.
struct KeyRow {
    const char* key;
    QVariant defaultValue;
    // The key's own change signal, emitted through announce().
    void (Settings::*changed)();
};

// A function-local static rather than constexpr, because QVariant defaults cannot be constant
// expressions; it is built on the first call.
const std::array<KeyRow, 13>& keyRows()
{
    static const std::array<KeyRow, 13> rows { {
        { keys::selectedModelMode, QStringLiteral("Power"), &Settings::selectedModelModeChanged },
        { keys::descriptionLength, QStringLiteral("Brief"), &Settings::descriptionLengthChanged },
        { keys::copyDescriptionToClipboard, false, &Settings::copyDescriptionToClipboardChanged },
        { keys::enableSmartFileRenaming, false, &Settings::enableSmartFileRenamingChanged },
        { keys::enableImageCompression, false, &Settings::enableImageCompressionChanged },
        { keys::enableImageResize, false, &Settings::enableImageResizeChanged },
        { keys::jpegQuality, 1.0, &Settings::jpegQualityChanged },
        { keys::pngQuality, 1.0, &Settings::pngQualityChanged },
        { keys::gifQuality, 1.0, &Settings::gifQualityChanged },
        { keys::heifQuality, 1.0, &Settings::heifQualityChanged },
        { keys::webpQuality, 1.0, &Settings::webpQualityChanged },
        { keys::maxImageWidth, 2000.0, &Settings::maxImageWidthChanged },
        { keys::maxImageHeight, 2000.0, &Settings::maxImageHeightChanged },
    } };
    return rows;
}

const KeyRow* rowFor(const QString& key)
{
    // A linear scan over the 13 rows; an unknown key gives nullptr.
    for (const KeyRow& row : keyRows())
        if (key == QLatin1String(row.key)) return &row;
    return nullptr;
}

// The stored value converted to the key's type, or the default when unset.
QVariant read(const QString& key)
{
    // The default is an invalid QVariant for an unknown key, and such a key's stored value is then
    // returned unconverted.
    const QVariant fallback = Settings::defaultValue(key);
    QSettings settings(organisationName, applicationName);
    QVariant stored = settings.value(key);
    if (!stored.isValid()) return fallback;
    // The INI back end gives strings back; convert to the key's own type.
    if (fallback.isValid() && stored.metaType() != fallback.metaType()) {
        QVariant converted = stored;
        // For example, the string "0.8" stored for jpegQuality becomes the double 0.8; if
        // conversion fails, the default is returned instead.
        if (converted.convert(fallback.metaType())) return converted;
        return fallback;
    }
    return stored;
}

void announce(const QString& key)
{
    Settings& settings = Settings::instance();
    // For example, "jpegQuality" emits jpegQualityChanged; an unknown key emits only valueChanged.
    if (const KeyRow* row = rowFor(key)) Q_EMIT(settings.*(row->changed))();
    Q_EMIT settings.valueChanged(key);
}

QString name(const char* key) { return QString::fromLatin1(key); }

} // namespace

Settings& Settings::instance()
{
    // Allocated on the heap and never deleted, so it outlives the destruction of static objects.
    static Settings* settings = new Settings; // never destroyed: QML may hold it to the end
    return *settings;
}

bool Settings::copyDescriptionToClipboard() { return boolean(name(keys::copyDescriptionToClipboard)); }
QString Settings::selectedModelMode() { return string(name(keys::selectedModelMode)); }
QString Settings::descriptionLength() { return string(name(keys::descriptionLength)); }
bool Settings::enableSmartFileRenaming() { return boolean(name(keys::enableSmartFileRenaming)); }
bool Settings::enableImageCompression() { return boolean(name(keys::enableImageCompression)); }
bool Settings::enableImageResize() { return boolean(name(keys::enableImageResize)); }
double Settings::maxImageWidth() { return number(name(keys::maxImageWidth)); }
double Settings::maxImageHeight() { return number(name(keys::maxImageHeight)); }

double Settings::quality(ImageFormat format)
{
    const char* key = qualityKey(format);
    // TIFF and BMP have no quality key and read as 1.0 without consulting the store.
    return key ? number(name(key)) : 1.0;
}

Settings::Signal Settings::qualityChangedSignal(ImageFormat format)
{
    const char* key = qualityKey(format);
    const KeyRow* row = key ? rowFor(name(key)) : nullptr;
    // The signal is found through the key's row; formats without a quality key get nullptr.
    return row ? row->changed : nullptr;
}

void Settings::setCopyDescriptionToClipboard(bool value) { setValue(name(keys::copyDescriptionToClipboard), value); }
void Settings::setSelectedModelMode(const QString& raw) { setValue(name(keys::selectedModelMode), raw); }
void Settings::setDescriptionLength(const QString& raw) { setValue(name(keys::descriptionLength), raw); }
void Settings::setEnableSmartFileRenaming(bool value) { setValue(name(keys::enableSmartFileRenaming), value); }
void Settings::setEnableImageCompression(bool value) { setValue(name(keys::enableImageCompression), value); }
void Settings::setEnableImageResize(bool value) { setValue(name(keys::enableImageResize), value); }
void Settings::setMaxImageWidth(double value) { setValue(name(keys::maxImageWidth), value); }
void Settings::setMaxImageHeight(double value) { setValue(name(keys::maxImageHeight), value); }

void Settings::setQuality(ImageFormat format, double value)
{
    // For formats without a quality key nothing is stored and no signal is emitted.
    if (const char* key = qualityKey(format)) setValue(name(key), value);
}

QVariant Settings::defaultValue(const QString& key)
{
    const KeyRow* row = rowFor(key);
    return row ? row->defaultValue : QVariant();
}

// Reports only stored keys: a key that would read as its default is not counted.
bool Settings::contains(const QString& key) { return QSettings(organisationName, applicationName).contains(key); }

QString Settings::string(const QString& key) { return read(key).toString(); }

bool Settings::boolean(const QString& key) { return read(key).toBool(); }

double Settings::number(const QString& key) { return read(key).toDouble(); }

// Unlike string(), gives no default, so callers can tell an unset key from a stored value.
std::optional<QString> Settings::storedString(const QString& key)
{
    const QSettings settings(organisationName, applicationName);
    QVariant stored = settings.value(key);
    if (!stored.isValid()) return std::nullopt;
    return stored.toString();
}

// The inner block syncs and closes the store before announcing, so slots that read the key see the
// new value.
void Settings::setValue(const QString& key, const QVariant& value)
{
    {
        QSettings settings(organisationName, applicationName);
        settings.setValue(key, value);
        settings.sync();
    }
    announce(key);
}

// After removal, reads of the key fall back to its default, and the change is announced like a
// write.
void Settings::remove(const QString& key)
{
    {
        QSettings settings(organisationName, applicationName);
        settings.remove(key);
        settings.sync();
    }
    announce(key);
}

} // namespace glintra
