/*
 * Maps model modes and description lengths to their stored raw strings, model folder names, status
 * labels and token limits. It does this through two constant tables with one row per enumerator,
 * which both the lookups by enum and the parses from raw strings read.
 */
#include "description/ModelMode.h"

namespace glintra::SettingsView {
namespace {

struct ModeRow {
    ModelMode mode;
    const char* raw;
    const char* folder;
    const char* label;
};

// The row functions index this table by the enumerator's integer value, so rows must stay in the
// enum's declaration order.
constexpr ModeRow modeRows[] = {
    { ModelMode::lite, "Lite", "smol-500m-4bit", "Lite 500M" },
    { ModelMode::power, "Power", "smol-2.2b-4bit-instruct", "Power 2.2B" },
};

struct LengthRow {
    DescriptionLength length;
    const char* raw;
    int maximumTokens;
};

// Indexed by the DescriptionLength value, so rows follow the enum's order.
constexpr LengthRow lengthRows[] = {
    { DescriptionLength::brief, "Brief", 25 },
    { DescriptionLength::balanced, "Balanced", 50 },
    { DescriptionLength::comprehensive, "Comprehensive", 100 },
};

const ModeRow& row(ModelMode mode) { return modeRows[static_cast<int>(mode)]; }
const LengthRow& row(DescriptionLength length) { return lengthRows[static_cast<int>(length)]; }

} // namespace

QString rawValue(ModelMode mode) { return QString::fromLatin1(row(mode).raw); }
QString rawValue(DescriptionLength length) { return QString::fromLatin1(row(length).raw); }

// Scans the rows in order and returns the first whose raw string matches exactly.
std::optional<ModelMode> modelModeFromRaw(const QString& raw)
{
    for (const auto& r : modeRows)
        if (raw == QLatin1String(r.raw)) return r.mode;
    return std::nullopt;
}

std::optional<DescriptionLength> descriptionLengthFromRaw(const QString& raw)
{
    for (const auto& r : lengthRows)
        if (raw == QLatin1String(r.raw)) return r.length;
    return std::nullopt;
}

QString modelFolder(ModelMode mode) { return QString::fromLatin1(row(mode).folder); }
QString statusLabel(ModelMode mode) { return QString::fromLatin1(row(mode).label); }
int maximumTokens(DescriptionLength length) { return row(length).maximumTokens; }

} // namespace glintra::SettingsView
