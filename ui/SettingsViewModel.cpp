/*
 * Builds what a settings window binds to: tab and option lists assembled from the SettingsView
 * enums and the subtitles here, one QualitySetting per compressible format, and the selected page,
 * held as an enum but exposed as its raw string. The shown mode and length are read from Settings
 * on each access and fall back to a default when the stored string names no option. Both share
 * storedValuesChanged, which relays the two Settings signals.
 */
#include "ui/SettingsViewModel.h"

#include "common/Settings.h"
#include "description/ModelMode.h"
#include "ui/SettingsFormatting.h"

#include <array>

namespace glintra {
namespace {

using SettingsView::DescriptionLength;
using SettingsView::ModelMode;

QString subtitle(ModelMode mode)
{
    switch (mode) {
    case ModelMode::lite:
        return QStringLiteral("Delivers quick, reliable descriptions with a light touch on system resources.");
    case ModelMode::power:
        return QStringLiteral("Creates richer, more polished descriptions with enhanced processing.");
    }
    return {};
}

QString subtitle(DescriptionLength length)
{
    switch (length) {
    case DescriptionLength::brief:
        return QStringLiteral("A few key details, great for ALT text");
    case DescriptionLength::balanced:
        return QStringLiteral("Essential information with helpful context");
    case DescriptionLength::comprehensive:
        return QStringLiteral("Complete, thorough descriptions with full detail");
    }
    return {};
}

// The stored raw value when it names an option, else the default's.
template <typename Option, std::size_t N>
QString shownOption(const QString& stored, const std::array<Option, N>& options, Option fallback)
{
    // A stored string matching no raw value, such as an unknown mode, is replaced by the
    // fallback's raw value rather than passed through.
    for (Option option : options) {
        if (stored == SettingsView::rawValue(option)) return stored;
    }
    return SettingsView::rawValue(fallback);
}

} // namespace

SettingsViewModel::SettingsViewModel(QObject* parent)
    : QObject(parent)
{
    connect(&Settings::instance(), &Settings::selectedModelModeChanged, this, &SettingsViewModel::storedValuesChanged);
    connect(&Settings::instance(), &Settings::descriptionLengthChanged, this, &SettingsViewModel::storedValuesChanged);
    // Parented to this model, which deletes them along with itself.
    for (ImageFormat format : compressibleFormats())
        qualitySettings_.append(new QualitySetting(format, this));
}

void SettingsViewModel::setSelectedSection(const QString& raw)
{
    const auto section = SettingsView::settingsSectionFromRaw(raw);
    // An unknown label, or a reselection of the current page, changes nothing and emits no signal.
    if (!section || *section == selectedSection_) return;
    selectedSection_ = *section;
    Q_EMIT selectedSectionChanged();
}

QList<SettingsTab> SettingsViewModel::sections()
{
    QList<SettingsTab> list;
    for (SettingsView::SettingsSection section : SettingsView::allSettingsSections)
        list.append({ SettingsView::rawValue(section), SettingsView::symbolName(section) });
    return list;
}

QList<SettingsOption> SettingsViewModel::modelModeOptions()
{
    QList<SettingsOption> list;
    for (ModelMode mode : SettingsView::allModelModes) {
        const QString raw = SettingsView::rawValue(mode);
        // A mode's title is its raw value followed by " mode"; description lengths below reuse the
        // raw value as their title.
        list.append({ raw, raw + QStringLiteral(" mode"), subtitle(mode) });
    }
    return list;
}

QList<SettingsOption> SettingsViewModel::descriptionLengthOptions()
{
    QList<SettingsOption> list;
    for (DescriptionLength length : SettingsView::allDescriptionLengths) {
        const QString raw = SettingsView::rawValue(length);
        list.append({ raw, raw, subtitle(length) });
    }
    return list;
}

QString SettingsViewModel::shownModelMode()
{
    // Power is the default for a missing or unknown stored mode; brief is the default for the
    // length below.
    return shownOption(Settings::selectedModelMode(), SettingsView::allModelModes, ModelMode::power);
}

QString SettingsViewModel::shownDescriptionLength()
{
    return shownOption(Settings::descriptionLength(), SettingsView::allDescriptionLengths, DescriptionLength::brief);
}

QString SettingsViewModel::ramRecommendation() const
{
    // Queries the system's memory on every call, so nothing is cached between page builds.
    return SettingsFormatting::ramRecommendation(SettingsFormatting::physicalMemoryBytes());
}

} // namespace glintra
