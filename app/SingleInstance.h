#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <sys/types.h>
#include <unistd.h>

namespace glintra {

// One running Glintra per user. The first process listens on a local socket in the
// user's runtime folder; a later one hands its arguments over and exits. The
// listener only takes connections from its own user (checked by the peer's uid).
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // allowedUser is the only peer uid accepted (the running user by default).
    explicit SingleInstance(
        QString socketPath = defaultSocketPath(), uid_t allowedUser = ::getuid(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/glintra.socket, or a per-user name in the temporary folder.
    static QString defaultSocketPath();

    // Hands the arguments to a running instance; true when one took them.
    bool handOver(const QStringList& arguments, int timeoutMs = 2000) const;
    // Starts listening; false when the socket cannot be made.
    bool listen();

    // The user id of the process at the other end of a connected local socket, or -1.
    static long peerUid(qintptr socketDescriptor);

Q_SIGNALS:
    void argumentsReceived(const QStringList& arguments);

private:
    void acceptConnection();

    QString socketPath_;
    uid_t allowedUser_;
    QLocalServer server_;
};

// Turns command-line arguments into URLs: URLs stay as they are, paths become
// absolute file URLs (relative to the caller's working folder).
QList<QUrl> urlsFromArguments(const QStringList& arguments);

} // namespace glintra
