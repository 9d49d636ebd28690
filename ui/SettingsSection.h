#pragma once

#include <QString>

#include <array>
#include <optional>

namespace glintra::SettingsView {

// The pages of the settings window; the raw values are the tab labels.
enum class SettingsSection { imageDescription, fileRenaming, imageCompression };
inline constexpr std::array<SettingsSection, 3> allSettingsSections { SettingsSection::imageDescription,
    SettingsSection::fileRenaming, SettingsSection::imageCompression };

QString rawValue(SettingsSection section);
// Exact, case-sensitive match of a raw value; nothing otherwise.
std::optional<SettingsSection> settingsSectionFromRaw(const QString& raw);
// The name of the tab's icon under qrc:/glintra/images/.
QString symbolName(SettingsSection section);

} // namespace glintra::SettingsView
