#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <sys/stat.h>

namespace glintra {

// Removes a file and ignores any failure (the file may already be gone).
void removeTemporaryFile(const QString& path);
void removeTemporaryFile(const QUrl& url);

// The name of a temporary sibling of the file `targetName` at the given attempt:
// "<name>.temp", then "<name>.1.temp", ...; a name too long for the folder's limit
// (`nameMax` bytes) is shortened so that the sibling's name always fits.
QByteArray siblingName(const QByteArray& targetName, int attempt, long nameMax);

// Removes what a process of ours killed between naming a sibling and putting it in place left
// in the folder: only files that carry our mark, bear a sibling name of the file the mark
// names, and are held by no running rewrite. Anything else, a user's own "*.temp" included,
// stays.
void removeLeftoverSiblings(const QString& folder);

// A new file beside a target file into which the new contents are written before they take
// the target's place. Where the file system allows, it is written without a name (O_TMPFILE),
// so a write cut short, even by a crash, leaves nothing behind; it is named "<name>.temp" (or
// "<name>.<n>.temp" when a file of that name already exists, which is never touched) only once
// complete, just before the replace. Elsewhere it is created under that name from the start,
// exclusively, so nothing of anyone else's is ever truncated. Either way it is removed again
// unless it replaced the target. While it exists it is marked as ours and locked, so that a
// later run can tell a leftover of a killed process from a user's file or a rewrite under way.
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

    // Gives the file the permission bits and, where allowed, the owner of `original`, and the
    // target's user attributes (tags, comments), flushes it to disk and names it.
    // Throws std::system_error.
    void finish(const struct stat& original);
    // Puts the finished file in the target's place with rename(2) and flushes the folder.
    // Throws std::system_error when the rename fails.
    void replaceTarget();

private:
    void createNamed();
    void name();
    void claim();
    QString candidate(int attempt) const;

    QString targetPath_;
    QString folder_;
    QByteArray targetName_;
    long nameMax_ = 255;
    QString path_;
    QString writablePath_;
    int descriptor_ = -1;
    bool replaced_ = false;
};

} // namespace glintra
