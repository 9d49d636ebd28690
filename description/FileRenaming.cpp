#include "description/FileRenaming.h"

#include "common/Settings.h"
#include "description/FilenameGenerator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace glintra {

namespace {

constexpr qint64 renamedBaseLength = 100;
constexpr int firstCollisionNumber = 2;

// The part of a file name after its last dot; none for a name without one or a hidden
// name whose only dot leads it.
QString pathExtension(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot > 0 ? fileName.mid(dot + 1) : QString();
}

QString withoutPathExtension(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot > 0 ? fileName.left(dot) : fileName;
}

// Any directory entry counts, a dangling link included: the move could not take its place.
bool itemExists(const QString& path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// Flushes the folder's entries to disk; the move has happened by then, so a failure changes
// nothing we could undo.
void flushFolder(const QString& folder)
{
    const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    ::fsync(descriptor);
    ::close(descriptor);
}

enum class MoveResult { moved, nameTaken, failed };

// Moves without ever replacing what is at the destination. File systems that cannot do
// that in one step get a hard link and the removal of the old name.
MoveResult moveWithoutReplacing(const QString& from, const QString& to, RenameMethod method)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray destination = QFile::encodeName(to);
    if (method == RenameMethod::automatic) {
        if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, destination.constData(), RENAME_NOREPLACE) == 0)
            return MoveResult::moved;
        if (errno == EEXIST) return MoveResult::nameTaken;
        if (errno != EINVAL && errno != ENOSYS) return MoveResult::failed;
    }
    if (::link(source.constData(), destination.constData()) != 0)
        return errno == EEXIST ? MoveResult::nameTaken : MoveResult::failed;
    if (::unlink(source.constData()) != 0) {
        ::unlink(destination.constData());
        return MoveResult::failed;
    }
    return MoveResult::moved;
}

} // namespace

std::optional<QUrl> renameFileAfterDescription(const QUrl& url, const QString& description, RenameMethod method)
{
    if (!Settings::enableSmartFileRenaming()) return std::nullopt;
    return renameAfterDescription(url, description, method);
}

std::optional<QUrl> renameAfterDescription(const QUrl& url, const QString& description, RenameMethod method)
{
    if (!url.isLocalFile()) return std::nullopt;

    const QFileInfo file(url.toLocalFile());
    const QString extension = pathExtension(file.fileName());
    const QString generatedName = FilenameGenerator().filename(
        description, FilenameGeneratorOptions(extension, false, renamedBaseLength, false));

    const QDir folder = file.dir();
    const QString numberedStem = withoutPathExtension(generatedName) + u'-';
    const auto candidate = [&](int n) {
        return folder.filePath(
            n < firstCollisionNumber ? generatedName : numberedStem + QString::number(n) + u'.' + extension);
    };
    // A name taken between the search and the move (another process renaming into the same
    // folder) sends the search on to the next number.
    // The file's own name is no collision: described again alike, it keeps its name.
    const auto isOwnName
        = [&](const QString& path) { return QFileInfo(path).absoluteFilePath() == file.absoluteFilePath(); };
    for (int n = firstCollisionNumber - 1;; ++n) {
        const QString destination = candidate(n);
        if (isOwnName(destination)) return std::nullopt;
        if (itemExists(destination)) continue;
        if (!file.exists()) return std::nullopt;
        switch (moveWithoutReplacing(file.filePath(), destination, method)) {
        case MoveResult::moved:
            // Without this a power cut can bring the file back under its old name.
            flushFolder(folder.path());
            return QUrl::fromLocalFile(destination);
        case MoveResult::nameTaken:
            continue;
        case MoveResult::failed:
            return std::nullopt;
        }
    }
}

} // namespace glintra
