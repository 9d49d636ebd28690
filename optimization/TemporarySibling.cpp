#include "optimization/TemporarySibling.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace glintra {
namespace {

constexpr int maximumSiblingAttempts = 1000;
constexpr mode_t ownerOnly = S_IRUSR | S_IWUSR;

std::system_error lastError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

QString candidateName(const QString& targetPath, int attempt)
{
    if (attempt == 0) return targetPath + QStringLiteral(".temp");
    return targetPath + QStringLiteral(".%1.temp").arg(attempt);
}

QString descriptorPath(int descriptor) { return QStringLiteral("/proc/self/fd/%1").arg(descriptor); }

// Gives an unnamed file a name; false when the name is taken.
bool link(int descriptor, const QString& name)
{
    const QByteArray target = QFile::encodeName(name);
    if (::linkat(AT_FDCWD, QFile::encodeName(descriptorPath(descriptor)).constData(), AT_FDCWD, target.constData(),
            AT_SYMLINK_FOLLOW)
        == 0)
        return true;
    // Without /proc, linking the descriptor itself needs a privilege we may still have.
    if (errno == ENOENT && ::linkat(descriptor, "", AT_FDCWD, target.constData(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    throw lastError("name temporary file");
}

// Kernels and file systems without unnamed files refuse them with one of these.
bool noUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

void flushFolder(const QString& folder)
{
    const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    // The rename has happened by now; a folder that cannot be flushed changes nothing we could undo.
    ::fsync(descriptor);
    ::close(descriptor);
}

} // namespace

void removeTemporaryFile(const QString& path)
{
    // Failure is ignored: the file may be gone already.
    ::unlink(QFile::encodeName(path).constData());
}

void removeTemporaryFile(const QUrl& url)
{
    if (url.isLocalFile()) removeTemporaryFile(url.toLocalFile());
}

TemporarySibling::TemporarySibling(const QString& targetPath, Naming naming)
    : targetPath_(targetPath)
{
    if (naming == Naming::whenComplete) {
        const QString folder = QFileInfo(targetPath).absolutePath();
        descriptor_ = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, ownerOnly);
        if (descriptor_ >= 0) {
            writablePath_ = descriptorPath(descriptor_);
            return;
        }
        if (!noUnnamedFiles(errno)) throw lastError("create temporary file");
    }
    createNamed();
}

void TemporarySibling::createNamed()
{
    for (int attempt = 0; attempt < maximumSiblingAttempts; ++attempt) {
        const QString candidate = candidateName(targetPath_, attempt);
        const int descriptor
            = ::open(QFile::encodeName(candidate).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly);
        if (descriptor >= 0) {
            path_ = candidate;
            writablePath_ = candidate;
            descriptor_ = descriptor;
            return;
        }
        if (errno != EEXIST) throw lastError("create temporary file");
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), "create temporary file");
}

void TemporarySibling::name()
{
    for (int attempt = 0; attempt < maximumSiblingAttempts; ++attempt) {
        const QString candidate = candidateName(targetPath_, attempt);
        if (link(descriptor_, candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), "name temporary file");
}

TemporarySibling::~TemporarySibling()
{
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!replaced_ && !path_.isEmpty()) removeTemporaryFile(path_);
}

qint64 TemporarySibling::size() const
{
    struct stat status { };
    if (::fstat(descriptor_, &status) != 0) throw lastError("read temporary file size");
    return static_cast<qint64>(status.st_size);
}

void TemporarySibling::finish(const struct stat& original)
{
    // The owner first: changing it may clear set-id bits that the mode then restores.
    // Only a privileged process may give a file away; otherwise keep at least the group.
    if (::fchown(descriptor_, original.st_uid, original.st_gid) != 0)
        (void)::fchown(descriptor_, static_cast<uid_t>(-1), original.st_gid);
    if (::fchmod(descriptor_, original.st_mode & 07777) != 0) throw lastError("set permissions");
    if (::fsync(descriptor_) != 0) throw lastError("flush temporary file");
    if (path_.isEmpty()) name();
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0) throw lastError("close temporary file");
}

void TemporarySibling::replaceTarget()
{
    if (::rename(QFile::encodeName(path_).constData(), QFile::encodeName(targetPath_).constData()) != 0)
        throw lastError("replace image file");
    replaced_ = true;
    flushFolder(QFileInfo(targetPath_).absolutePath());
}

} // namespace glintra
