#pragma once

#include <QString>
#include <QUrl>

#include <sys/stat.h>

namespace glintra {

// Removes a file and ignores any failure (the file may already be gone).
void removeTemporaryFile(const QString& path);
void removeTemporaryFile(const QUrl& url);

// A new file beside a target file, "<name>.temp" (or "<name>.<n>.temp" when a file of
// that name already exists, which is never touched), into which the new contents are
// written before they take the target's place. The file is created exclusively, so
// nothing of anyone else's is ever truncated; it is removed again unless it replaced
// the target.
class TemporarySibling {
public:
    // Throws std::system_error when no sibling can be created (e.g. a read-only folder).
    explicit TemporarySibling(const QString& targetPath);
    ~TemporarySibling();
    TemporarySibling(const TemporarySibling&) = delete;
    TemporarySibling& operator=(const TemporarySibling&) = delete;

    const QString& path() const { return path_; }
    int descriptor() const { return descriptor_; }

    // Gives the file the permission bits and, where allowed, the owner of `original`,
    // flushes it to disk and closes it. Throws std::system_error.
    void finish(const struct stat& original);
    // Puts the finished file in the target's place with rename(2) and flushes the folder.
    // Throws std::system_error when the rename fails.
    void replaceTarget();

private:
    QString targetPath_;
    QString path_;
    int descriptor_ = -1;
    bool replaced_ = false;
};

} // namespace glintra
