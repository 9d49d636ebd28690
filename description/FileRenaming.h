#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace glintra {

// When smart file renaming is on, moves the image file, within its folder, to a name made
// from its description, numbered "-2", "-3", ... while that name is taken. Returns the new
// location, or nothing when renaming is off, the file is gone or the move fails. An existing
// item is never replaced; a name taken meanwhile sends the file on to the next number.
// `linkAndUnlink` takes the path of file systems that cannot rename without replacing.
enum class RenameMethod { automatic, linkAndUnlink };
std::optional<QUrl> renameFileAfterDescription(
    const QUrl& url, const QString& description, RenameMethod method = RenameMethod::automatic);

// The same whatever the setting. A file that already has the name the description gives
// keeps it.
std::optional<QUrl> renameAfterDescription(
    const QUrl& url, const QString& description, RenameMethod method = RenameMethod::automatic);

} // namespace glintra
