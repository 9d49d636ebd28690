#include "ui/SettingsFormatting.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace glintra::SettingsFormatting {
namespace {
constexpr double bytesPerGigabyte = 1024.0 * 1024.0 * 1024.0;
constexpr double liteModeMemoryLimit = 8.0; // gigabytes; at or below it Lite mode suits better
constexpr double qualityStepsPerUnit = 20.0; // 1 / qualityStep, exact
} // namespace

double physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0.0;
    return static_cast<double>(pages) * static_cast<double>(pageSize);
}

QString ramRecommendation(double memoryBytes)
{
    const double gigabytes = memoryBytes / bytesPerGigabyte;
    const QString ending = gigabytes <= liteModeMemoryLimit ? QStringLiteral(" GB of RAM. Lite mode is recommended.")
                                                            : QStringLiteral(" GB of RAM. Power mode is recommended.");
    // The C library's "%.1f", which rounds exact halves to even as printf does everywhere.
    char number[64];
    std::snprintf(number, sizeof number, "%.1f", gigabytes);
    return QStringLiteral("Your computer has ") + QString::fromLatin1(number) + ending;
}

QString qualityPercentText(double quality)
{
    const double percent = std::trunc(quality * 100.0);
    // Only a value written from outside can be out of range; show it as unknown.
    if (!std::isfinite(percent) || percent < static_cast<double>(std::numeric_limits<qint64>::min())
        || percent >= static_cast<double>(std::numeric_limits<qint64>::max()))
        return QStringLiteral("–%");
    return QString::number(static_cast<qint64>(percent)) + QLatin1Char('%');
}

double snapQuality(double quality)
{
    if (!std::isfinite(quality)) return maximumQuality;
    // Whole twentieths come back as exactly the percentages they name.
    const double snapped = std::round(quality * qualityStepsPerUnit) / qualityStepsPerUnit;
    return std::clamp(snapped, minimumQuality, maximumQuality);
}

double clampImageSize(double size)
{
    if (std::isnan(size)) return maximumImageSize;
    return std::max(std::min(size, maximumImageSize), minimumImageSize);
}

QString formatImageSize(double size, const QLocale& locale) { return locale.toString(size, 'f', 0); }

std::optional<double> parseImageSize(const QString& text, const QLocale& locale)
{
    bool ok = false;
    const double value = locale.toDouble(text.trimmed(), &ok);
    if (!ok) return std::nullopt;
    return value;
}

} // namespace glintra::SettingsFormatting
