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

// Moves without ever replacing what is at the destination. File systems that cannot do
// that in one step get a hard link and the removal of the old name.
bool moveWithoutReplacing(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray destination = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, destination.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(source.constData(), destination.constData()) != 0) return false;
    if (::unlink(source.constData()) != 0) {
        ::unlink(destination.constData());
        return false;
    }
    return true;
}

} // namespace

std::optional<QUrl> renameFileAfterDescription(const QUrl& url, const QString& description)
{
    if (!Settings::enableSmartFileRenaming()) return std::nullopt;
    if (!url.isLocalFile()) return std::nullopt;

    const QFileInfo file(url.toLocalFile());
    const QString extension = pathExtension(file.fileName());
    const QString generatedName = FilenameGenerator().filename(
        description, FilenameGeneratorOptions(extension, false, renamedBaseLength, false));

    const QDir folder = file.dir();
    QString candidate = folder.filePath(generatedName);
    const QString numberedStem = withoutPathExtension(generatedName) + u'-';
    for (int n = firstCollisionNumber; itemExists(candidate); ++n)
        candidate = folder.filePath(numberedStem + QString::number(n) + u'.' + extension);

    if (!file.exists()) return std::nullopt;
    if (!moveWithoutReplacing(file.filePath(), candidate)) return std::nullopt;
    return QUrl::fromLocalFile(candidate);
}

} // namespace glintra
