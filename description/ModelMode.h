#pragma once

#include <QString>

#include <array>
#include <optional>

namespace glintra::SettingsView {

// The model mode, stored under "selectedModelMode" by its raw value.
enum class ModelMode { lite, power };
inline constexpr std::array<ModelMode, 2> allModelModes { ModelMode::lite, ModelMode::power };

// The description length, stored under "descriptionLength" by its raw value.
enum class DescriptionLength { brief, balanced, comprehensive };
inline constexpr std::array<DescriptionLength, 3> allDescriptionLengths { DescriptionLength::brief,
    DescriptionLength::balanced, DescriptionLength::comprehensive };

QString rawValue(ModelMode mode);
QString rawValue(DescriptionLength length);
// Exact, case-sensitive match of a raw value; nothing otherwise.
std::optional<ModelMode> modelModeFromRaw(const QString& raw);
std::optional<DescriptionLength> descriptionLengthFromRaw(const QString& raw);

QString modelFolder(ModelMode mode); // "smol-500m-4bit", "smol-2.2b-4bit-instruct"
QString statusLabel(ModelMode mode); // "Lite 500M", "Power 2.2B"
int maximumTokens(DescriptionLength length); // 25, 50, 100

} // namespace glintra::SettingsView
