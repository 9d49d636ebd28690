#include "common/Settings.h"

#include <QHash>
#include <QSettings>

namespace glintra {
namespace {

constexpr char organisationName[] = "Glintra";
constexpr char applicationName[] = "Glintra";

const QHash<QString, QVariant>& defaults()
{
    static const QHash<QString, QVariant> table{
        {keys::selectedModelMode, QStringLiteral("Power")},
        {keys::descriptionLength, QStringLiteral("Brief")},
        {keys::copyDescriptionToClipboard, false},
        {keys::enableSmartFileRenaming, false},
        {keys::enableImageCompression, false},
        {keys::enableImageResize, false},
        {keys::jpegQuality, 1.0},
        {keys::pngQuality, 1.0},
        {keys::gifQuality, 1.0},
        {keys::heifQuality, 1.0},
        {keys::webpQuality, 1.0},
        {keys::maxImageWidth, 2000.0},
        {keys::maxImageHeight, 2000.0},
    };
    return table;
}


// The stored value converted to the key's type, or the default when unset.
QVariant read(const QString& key)
{
    const QVariant fallback = Settings::defaultValue(key);
    QSettings settings(organisationName, applicationName);
    QVariant stored = settings.value(key);
    if (!stored.isValid()) return fallback;
    // The INI back end gives strings back; convert to the key's own type.
    if (fallback.isValid() && stored.metaType() != fallback.metaType()) {
        QVariant converted = stored;
        if (converted.convert(fallback.metaType())) return converted;
        return fallback;
    }
    return stored;
}

} // namespace

Settings& Settings::instance()
{
    static Settings* settings = new Settings; // never destroyed: QML may hold it to the end
    return *settings;
}

QVariant Settings::defaultValue(const QString& key) { return defaults().value(key); }

bool Settings::contains(const QString& key)
{
    return QSettings(organisationName, applicationName).contains(key);
}

QString Settings::string(const QString& key) { return read(key).toString(); }

bool Settings::boolean(const QString& key) { return read(key).toBool(); }

double Settings::number(const QString& key) { return read(key).toDouble(); }

std::optional<QString> Settings::storedString(const QString& key)
{
    const QSettings settings(organisationName, applicationName);
    QVariant stored = settings.value(key);
    if (!stored.isValid()) return std::nullopt;
    return stored.toString();
}

QVariant Settings::value(const QString& key) const { return read(key); }

void Settings::setValue(const QString& key, const QVariant& value)
{
    {
        QSettings settings(organisationName, applicationName);
        settings.setValue(key, value);
        settings.sync();
    }
    Q_EMIT instance().valueChanged(key);
    Q_EMIT instance().valuesChanged();
}

void Settings::remove(const QString& key)
{
    {
        QSettings settings(organisationName, applicationName);
        settings.remove(key);
        settings.sync();
    }
    Q_EMIT instance().valueChanged(key);
    Q_EMIT instance().valuesChanged();
}

} // namespace glintra
