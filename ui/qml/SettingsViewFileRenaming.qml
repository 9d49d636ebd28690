import QtQuick
import Glintra 1.0

// The File Renaming page.
SettingsViewPage {
    id: page

    title: "File Renaming"

    SettingsViewCheckboxOption {
        width: page.width
        checked: Settings.enableSmartFileRenaming
        onToggled: (checked) => Settings.enableSmartFileRenaming = checked
        label: "Enable smart file renaming"
        explanation: "Automatically renames files based on their description. Original files will be replaced with the new filename. Filenames will include up to 8 meaningful words. Your computer asks for no file access permission when this feature is first enabled; files in folders you cannot write to keep their names."
    }
}
