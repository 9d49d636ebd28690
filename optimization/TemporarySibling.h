#pragma once

#include <QString>
#include <QUrl>

#include <sys/stat.h>

namespace glintra {

// Removes a file and ignores any failure (the file may already be gone).
void removeTemporaryFile(const QString& path);
void removeTemporaryFile(const QUrl& url);

// A new file beside a target file into which the new contents are written before they take
// the target's place. Where the file system allows, it is written without a name (O_TMPFILE),
// so a write cut short, even by a crash, leaves nothing behind; it is named "<name>.temp" (or
// "<name>.<n>.temp" when a file of that name already exists, which is never touched) only once
// complete, just before the replace. Elsewhere it is created under that name from the start,
// exclusively, so nothing of anyone else's is ever truncated. Either way it is removed again
// unless it replaced the target.
class TemporarySibling {
public:
    enum class Naming { whenComplete, fromTheStart };

    // Throws std::system_error when no sibling can be created (e.g. a read-only folder).
    // fromTheStart is what file systems without unnamed files get anyway.
    explicit TemporarySibling(const QString& targetPath, Naming naming = Naming::whenComplete);
    ~TemporarySibling();
    TemporarySibling(const TemporarySibling&) = delete;
    TemporarySibling& operator=(const TemporarySibling&) = delete;

    int descriptor() const { return descriptor_; }
    // A name under which writers that open files by name reach this file.
    const QString& writablePath() const { return writablePath_; }
    // The sibling's name; empty until it has one.
    const QString& path() const { return path_; }
    // Bytes written so far. Throws std::system_error.
    qint64 size() const;

    // Gives the file the permission bits and, where allowed, the owner of `original`, flushes
    // it to disk, names it and closes it. Throws std::system_error.
    void finish(const struct stat& original);
    // Puts the finished file in the target's place with rename(2) and flushes the folder.
    // Throws std::system_error when the rename fails.
    void replaceTarget();

private:
    void createNamed();
    void name();

    QString targetPath_;
    QString path_;
    QString writablePath_;
    int descriptor_ = -1;
    bool replaced_ = false;
};

} // namespace glintra
