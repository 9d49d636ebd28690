#include "ui/SettingsViewModel.h"

#include "common/Settings.h"
#include "ui/SettingsFormatting.h"

namespace glintra {
namespace {

struct Option {
    const char* value;
    const char* title;
    const char* subtitle;
};

// The raw values as they are stored under "selectedModelMode" and "descriptionLength".
constexpr Option modelModes[] = {
    { "Lite", "Lite mode", "Delivers quick, reliable descriptions with a light touch on system resources." },
    { "Power", "Power mode", "Creates richer, more polished descriptions with enhanced processing." },
};
constexpr Option descriptionLengths[] = {
    { "Brief", "Brief", "A few key details, great for ALT text" },
    { "Balanced", "Balanced", "Essential information with helpful context" },
    { "Comprehensive", "Comprehensive", "Complete, thorough descriptions with full detail" },
};

template <std::size_t N> QVariantList optionList(const Option (&options)[N])
{
    QVariantList list;
    for (const Option& option : options) {
        list.append(QVariantMap { { QStringLiteral("value"), QString::fromUtf8(option.value) },
            { QStringLiteral("title"), QString::fromUtf8(option.title) },
            { QStringLiteral("subtitle"), QString::fromUtf8(option.subtitle) } });
    }
    return list;
}

template <std::size_t N> QString shownOption(const char* key, const Option (&options)[N])
{
    const QString stored = Settings::string(QString::fromLatin1(key));
    for (const Option& option : options) {
        if (stored == QLatin1String(option.value)) return stored;
    }
    return Settings::defaultValue(QString::fromLatin1(key)).toString();
}

} // namespace

SettingsViewModel::SettingsViewModel(QObject* parent)
    : QObject(parent)
{
    connect(&Settings::instance(), &Settings::selectedModelModeChanged, this, &SettingsViewModel::storedValuesChanged);
    connect(&Settings::instance(), &Settings::descriptionLengthChanged, this, &SettingsViewModel::storedValuesChanged);
}

void SettingsViewModel::setSelectedSection(const QString& raw)
{
    const auto section = SettingsView::settingsSectionFromRaw(raw);
    if (!section || *section == selectedSection_) return;
    selectedSection_ = *section;
    Q_EMIT selectedSectionChanged();
}

QVariantList SettingsViewModel::sections()
{
    QVariantList list;
    for (SettingsView::SettingsSection section : SettingsView::allSettingsSections) {
        list.append(QVariantMap { { QStringLiteral("title"), SettingsView::rawValue(section) },
            { QStringLiteral("symbol"), SettingsView::symbolName(section) } });
    }
    return list;
}

QVariantList SettingsViewModel::modelModeOptions() { return optionList(modelModes); }

QVariantList SettingsViewModel::descriptionLengthOptions() { return optionList(descriptionLengths); }

QString SettingsViewModel::shownModelMode() { return shownOption(keys::selectedModelMode, modelModes); }

QString SettingsViewModel::shownDescriptionLength() { return shownOption(keys::descriptionLength, descriptionLengths); }

QString SettingsViewModel::ramRecommendation() const
{
    return SettingsFormatting::ramRecommendation(SettingsFormatting::physicalMemoryBytes());
}

} // namespace glintra
