#pragma once

#include <QLocale>
#include <QString>

#include <optional>

// The rules behind what the settings window shows and stores.
namespace glintra::SettingsFormatting {

inline constexpr double minimumQuality = 0.1;
inline constexpr double maximumQuality = 1.0;
inline constexpr double qualityStep = 0.05;
inline constexpr double minimumImageSize = 100.0;
inline constexpr double maximumImageSize = 5000.0;

// The machine's physical memory in bytes.
double physicalMemoryBytes();
// "Your computer has 16.0 GB of RAM. Power mode is recommended." and the like.
QString ramRecommendation(double memoryBytes);

// The quality as a whole percentage, truncated toward zero: 0.999 shows as "99%".
QString qualityPercentText(double quality);
// A slider position as stored: the nearest step within the range.
double snapQuality(double quality);

// A maximum size limited to 100…5000; a value that is not a number becomes 5000.
double clampImageSize(double size);
// A size as the field shows it: the locale's digits and grouping, no fraction.
QString formatImageSize(double size, const QLocale& locale);
// A size typed into the field, read in the locale; nothing when it is not a number.
std::optional<double> parseImageSize(const QString& text, const QLocale& locale);

} // namespace glintra::SettingsFormatting
