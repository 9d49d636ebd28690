#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <sys/types.h>
#include <unistd.h>

namespace glintra {

// One running Glintra per user. A lock file beside the socket, held for the life of the
// running instance, decides who is first: only its holder listens on the socket (and may
// replace one left by a process that died). A later launch finds the lock held and hands
// its arguments over; the socket keeps them until the running instance's event loop reads
// them, so a busy instance is never taken over. The listener only takes connections from
// its own user (checked by the peer's uid), and a sender only writes to its own user.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        first, // this process holds the lock: it is the running instance
        running, // another process holds it
        unavailable, // no lock can be taken here: this process runs on its own
    };

    // allowedUser is the only peer uid accepted (the running user by default).
    explicit SingleInstance(
        QString socketPath = defaultSocketPath(), uid_t allowedUser = ::getuid(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/glintra.socket, or a per-user name in the temporary folder.
    static QString defaultSocketPath();
    // The lock file that belongs to a socket path: "glintra.lock" beside "glintra.socket".
    static QString lockPath(const QString& socketPath);

    // Takes the lock without waiting; it is held until close() or the end of this object.
    Claim claim();

    // Hands the arguments to the running instance; true once they are in its socket. Waits
    // (up to the timeout) for a running instance that has not started listening yet.
    bool handOver(const QStringList& arguments, int timeoutMs = 5000) const;
    // Starts listening, replacing a socket left behind; only after claim() gave `first`.
    bool listen();
    // Stops listening and gives the lock up.
    void close();

    // The user id of the process at the other end of a connected local socket, or -1.
    static long peerUid(qintptr socketDescriptor);

Q_SIGNALS:
    void argumentsReceived(const QStringList& arguments);

private:
    void acceptConnection();

    QString socketPath_;
    uid_t allowedUser_;
    int lock_ = -1;
    QLocalServer server_;
};

// Turns command-line arguments into URLs: URLs stay as they are, paths become
// absolute file URLs (relative to the caller's working folder).
QList<QUrl> urlsFromArguments(const QStringList& arguments);

} // namespace glintra
