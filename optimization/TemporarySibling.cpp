#include "optimization/TemporarySibling.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace glintra {
namespace {

constexpr int maximumSiblingAttempts = 1000;
constexpr mode_t ownerOnly = S_IRUSR | S_IWUSR;
constexpr long usualNameMax = 255;
// Carried by our siblings while they exist; its value is the name of the file they replace.
constexpr char siblingMark[] = "user.glintra.replaces";
constexpr char userAttributePrefix[] = "user.";

std::system_error lastError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

QString descriptorPath(int descriptor) { return QStringLiteral("/proc/self/fd/%1").arg(descriptor); }

class Descriptor {
public:
    explicit Descriptor(int descriptor)
        : descriptor_(descriptor)
    {
    }
    ~Descriptor()
    {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

long nameMaxOf(const QString& folder)
{
    const long limit = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
    return limit > 0 ? limit : usualNameMax;
}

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

// A file system without user attributes, or a file that cannot have them, has none to copy.
bool noAttributes(int error) { return error == ENOTSUP || error == ENODATA || error == EPERM; }

std::vector<QByteArray> attributeNames(const QByteArray& path)
{
    std::vector<char> list;
    for (;;) {
        const ssize_t size = ::listxattr(path.constData(), nullptr, 0);
        if (size < 0) {
            if (noAttributes(errno)) return {};
            throw lastError("read file attributes");
        }
        list.resize(static_cast<size_t>(size));
        const ssize_t read = ::listxattr(path.constData(), list.data(), list.size());
        if (read >= 0) {
            list.resize(static_cast<size_t>(read));
            break;
        }
        // The list grew meanwhile: ask again.
        if (errno != ERANGE) throw lastError("read file attributes");
    }
    std::vector<QByteArray> names;
    for (auto start = list.begin(); start != list.end();) {
        const auto end = std::find(start, list.end(), '\0');
        names.emplace_back(&*start, end - start);
        start = end == list.end() ? end : end + 1;
    }
    return names;
}

// Copies the user attributes of the file at `from` (a file manager's tags and comments) to the
// open file `to`. Throws std::system_error: a rewrite that would lose them does not happen.
void copyUserAttributes(const QByteArray& from, int to)
{
    for (const QByteArray& name : attributeNames(from)) {
        if (!name.startsWith(userAttributePrefix) || name == siblingMark) continue;
        std::vector<char> value;
        for (;;) {
            const ssize_t size = ::getxattr(from.constData(), name.constData(), nullptr, 0);
            if (size < 0 && errno == ENODATA) break; // removed meanwhile
            if (size < 0) throw lastError("read file attribute");
            value.resize(static_cast<size_t>(size));
            const ssize_t read = ::getxattr(from.constData(), name.constData(), value.data(), value.size());
            if (read >= 0) {
                value.resize(static_cast<size_t>(read));
                if (::fsetxattr(to, name.constData(), value.data(), value.size(), 0) != 0)
                    throw lastError("copy file attribute");
                break;
            }
            if (errno == ENODATA) break;
            if (errno != ERANGE) throw lastError("read file attribute");
        }
    }
}

// The rename has happened by then; a folder that cannot be flushed changes nothing we could undo.
void flushFolder(const QString& folder)
{
    const Descriptor descriptor(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor.get() >= 0) ::fsync(descriptor.get());
}

bool isSiblingNameOf(const QByteArray& name, const QByteArray& targetName, long nameMax)
{
    if (name == targetName) return false;
    for (int attempt = 0; attempt < maximumSiblingAttempts; ++attempt)
        if (siblingName(targetName, attempt, nameMax) == name) return true;
    return false;
}

// Whether the entry is a sibling of ours whose process is gone; the lock that says so is held
// while the entry is removed.
void removeIfLeftover(int folder, const char* name, long nameMax)
{
    const Descriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return;
    struct stat status { };
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    char target[NAME_MAX + 1];
    const ssize_t length = ::fgetxattr(file.get(), siblingMark, target, sizeof target);
    if (length <= 0 || !isSiblingNameOf(QByteArray(name), QByteArray(target, length), nameMax)) return;
    // A rewrite under way holds the lock until its file has taken the target's place.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat current { };
    if (::fstatat(folder, name, &current, AT_SYMLINK_NOFOLLOW) != 0 || current.st_dev != status.st_dev
        || current.st_ino != status.st_ino)
        return;
    ::unlinkat(folder, name, 0);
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

QByteArray siblingName(const QByteArray& targetName, int attempt, long nameMax)
{
    const QByteArray ending
        = attempt == 0 ? QByteArrayLiteral(".temp") : '.' + QByteArray::number(attempt) + QByteArrayLiteral(".temp");
    qsizetype room = std::max<qsizetype>(1, nameMax - ending.size());
    if (targetName.size() <= room) return targetName + ending;
    // Shortened on a character boundary of UTF-8.
    while (room > 1 && (static_cast<unsigned char>(targetName.at(room)) & 0xC0) == 0x80)
        --room;
    return targetName.left(room) + ending;
}

void removeLeftoverSiblings(const QString& folder)
{
    const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    DIR* entries = ::fdopendir(descriptor);
    if (entries == nullptr) {
        ::close(descriptor);
        return;
    }
    const long nameMax = nameMaxOf(folder);
    std::vector<QByteArray> candidates;
    while (const dirent* entry = ::readdir(entries)) {
        const QByteArray name(entry->d_name);
        if (name.endsWith(".temp") && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN))
            candidates.push_back(name);
    }
    for (const QByteArray& name : candidates)
        removeIfLeftover(descriptor, name.constData(), nameMax);
    ::closedir(entries);
}

TemporarySibling::TemporarySibling(const QString& targetPath, Naming naming)
    : targetPath_(targetPath)
    , folder_(QFileInfo(targetPath).absolutePath())
    , targetName_(QFile::encodeName(QFileInfo(targetPath).fileName()))
    , nameMax_(nameMaxOf(folder_))
{
    removeLeftoverSiblings(folder_);
    if (naming == Naming::whenComplete) {
        descriptor_ = ::open(QFile::encodeName(folder_).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, ownerOnly);
        if (descriptor_ >= 0) {
            writablePath_ = descriptorPath(descriptor_);
            claim();
            return;
        }
        if (!noUnnamedFiles(errno)) throw lastError("create temporary file");
    }
    createNamed();
}

QString TemporarySibling::candidate(int attempt) const
{
    return folder_ + u'/' + QFile::decodeName(siblingName(targetName_, attempt, nameMax_));
}

// Marks the file as ours and holds its lock until it is gone or in the target's place. Where
// the file system keeps no user attributes the file cannot be marked, and a leftover of a
// killed process then stays.
void TemporarySibling::claim()
{
    ::flock(descriptor_, LOCK_EX);
    ::fsetxattr(descriptor_, siblingMark, targetName_.constData(), static_cast<size_t>(targetName_.size()), 0);
}

void TemporarySibling::createNamed()
{
    for (int attempt = 0; attempt < maximumSiblingAttempts; ++attempt) {
        const QString name = candidate(attempt);
        const int descriptor
            = ::open(QFile::encodeName(name).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly);
        if (descriptor >= 0) {
            path_ = name;
            writablePath_ = name;
            descriptor_ = descriptor;
            claim();
            return;
        }
        if (errno != EEXIST) throw lastError("create temporary file");
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), "create temporary file");
}

void TemporarySibling::name()
{
    for (int attempt = 0; attempt < maximumSiblingAttempts; ++attempt) {
        const QString name = candidate(attempt);
        if (link(descriptor_, name)) {
            path_ = name;
            return;
        }
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), "name temporary file");
}

TemporarySibling::~TemporarySibling()
{
    // Removed while still locked, so no sweep ever takes it for a leftover.
    if (!replaced_ && !path_.isEmpty()) removeTemporaryFile(path_);
    if (descriptor_ >= 0) ::close(descriptor_);
}

qint64 TemporarySibling::size() const
{
    struct stat status { };
    if (::fstat(descriptor_, &status) != 0) throw lastError("read temporary file size");
    return static_cast<qint64>(status.st_size);
}

void TemporarySibling::finish(const struct stat& original)
{
    // Attributes before the mode, which may forbid writing them.
    copyUserAttributes(QFile::encodeName(targetPath_), descriptor_);
    // The owner first: changing it may clear set-id bits that the mode then restores.
    // Only a privileged process may give a file away; otherwise keep at least the group.
    if (::fchown(descriptor_, original.st_uid, original.st_gid) != 0)
        (void)::fchown(descriptor_, static_cast<uid_t>(-1), original.st_gid);
    if (::fchmod(descriptor_, original.st_mode & 07777) != 0) throw lastError("set permissions");
    if (::fsync(descriptor_) != 0) throw lastError("flush temporary file");
    if (path_.isEmpty()) name();
}

void TemporarySibling::replaceTarget()
{
    if (::rename(QFile::encodeName(path_).constData(), QFile::encodeName(targetPath_).constData()) != 0)
        throw lastError("replace image file");
    replaced_ = true;
    // The image no longer is a sibling; should this be cut short, its own name never reads
    // as one of its siblings.
    ::fremovexattr(descriptor_, siblingMark);
    flushFolder(folder_);
    const int descriptor = descriptor_;
    descriptor_ = -1;
    ::close(descriptor);
}

} // namespace glintra
