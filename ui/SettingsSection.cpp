/*
 * Maps each settings page to its tab label and icon name, and maps a label back to its page by
 * checking each page's label in order.
 */
#include "ui/SettingsSection.h"

namespace glintra::SettingsView {

QString rawValue(SettingsSection section)
{
    switch (section) {
    case SettingsSection::imageDescription:
        return QStringLiteral("Image Description");
    case SettingsSection::fileRenaming:
        return QStringLiteral("File Renaming");
    case SettingsSection::imageCompression:
        return QStringLiteral("Image Compression");
    }
    // Reached only for a value outside the enum's three members; the empty label it gives matches
    // no page in settingsSectionFromRaw.
    return {};
}

std::optional<SettingsSection> settingsSectionFromRaw(const QString& raw)
{
    for (SettingsSection section : allSettingsSections) {
        if (rawValue(section) == raw) return section;
    }
    return std::nullopt;
}

QString symbolName(SettingsSection section)
{
    switch (section) {
    case SettingsSection::imageDescription:
        return QStringLiteral("text.bubble");
    case SettingsSection::fileRenaming:
        return QStringLiteral("doc.text");
    case SettingsSection::imageCompression:
        return QStringLiteral("arrow.down.circle");
    }
    // As with the label, a value outside the enum gets an empty name.
    return {};
}

} // namespace glintra::SettingsView
