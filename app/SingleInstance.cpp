#include "app/SingleInstance.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glintra {

namespace {
// A hand-over is a list of paths and URLs; anything larger is not ours.
constexpr qint64 maximumMessageBytes = 4 * 1024 * 1024;
constexpr int readTimeoutMs = 2000;
constexpr int connectRetryMs = 50;
} // namespace

SingleInstance::SingleInstance(QString socketPath, uid_t allowedUser, QObject* parent)
    : QObject(parent)
    , socketPath_(std::move(socketPath))
    , allowedUser_(allowedUser)
{
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
}

SingleInstance::~SingleInstance() { close(); }

QString SingleInstance::defaultSocketPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) return runtime + QStringLiteral("/glintra.socket");
    return QDir::temp().filePath(QStringLiteral("glintra-%1.socket").arg(::getuid()));
}

QString SingleInstance::lockPath(const QString& socketPath)
{
    const QFileInfo socket(socketPath);
    return socket.dir().filePath(socket.completeBaseName() + QStringLiteral(".lock"));
}

long SingleInstance::peerUid(qintptr socketDescriptor)
{
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
    return long(credentials.uid);
}

SingleInstance::Claim SingleInstance::claim()
{
    if (lock_ >= 0) return Claim::first;
    const QByteArray path = QFile::encodeName(lockPath(socketPath_));
    const int file = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) return Claim::unavailable;
    // In a shared temporary folder someone else may have taken the name first.
    struct stat status { };
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        ::close(file);
        return Claim::unavailable;
    }
    if (::flock(file, LOCK_EX | LOCK_NB) == 0) {
        lock_ = file;
        return Claim::first;
    }
    const int error = errno;
    ::close(file);
    return error == EWOULDBLOCK ? Claim::running : Claim::unavailable;
}

bool SingleInstance::handOver(const QStringList& arguments, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(socketPath_);
        if (socket.waitForConnected(int(deadline.remainingTime()))) break;
        // A running instance that is still starting has no socket yet.
        if (deadline.hasExpired()) return false;
        QThread::msleep(connectRetryMs);
    }
    // The listener must be ours as well: never hand file names to another user's socket.
    if (peerUid(socket.socketDescriptor()) != long(allowedUser_)) return false;

    QByteArray message;
    QDataStream stream(&message, QIODevice::WriteOnly);
    stream << arguments;
    QByteArray framed;
    QDataStream(&framed, QIODevice::WriteOnly) << qint64(message.size());
    socket.write(framed + message);
    // Written means in the socket: a busy instance reads it once its event loop is free.
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(int(deadline.remainingTime()))) return false;
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen()
{
    if (lock_ < 0) return false;
    // Whoever holds the lock owns the socket: one found here was left by a process that died.
    QLocalServer::removeServer(socketPath_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    return server_.listen(socketPath_);
}

void SingleInstance::close()
{
    server_.close();
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
}

void SingleInstance::acceptConnection()
{
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (peerUid(socket->socketDescriptor()) != long(allowedUser_)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        QPointer<QLocalSocket> guard(socket);
        auto readMessage = [this, guard] {
            if (!guard) return;
            QLocalSocket* socket = guard.data();
            if (socket->bytesAvailable() < qint64(sizeof(qint64))) return;
            qint64 size = 0;
            QDataStream(socket->peek(sizeof(qint64))) >> size;
            if (size < 0 || size > maximumMessageBytes) {
                socket->abort();
                return;
            }
            if (socket->bytesAvailable() < qint64(sizeof(qint64)) + size) return;
            socket->read(sizeof(qint64));
            QStringList arguments;
            QDataStream stream(socket->read(size));
            stream >> arguments;
            if (stream.status() != QDataStream::Ok) {
                socket->abort();
                return;
            }
            Q_EMIT argumentsReceived(arguments);
        };
        connect(socket, &QLocalSocket::readyRead, this, readMessage);
        // The sender leaves as soon as its message is written; what it wrote is still read.
        connect(socket, &QLocalSocket::disconnected, socket, [socket, readMessage] {
            readMessage();
            socket->deleteLater();
        });
        // A peer that connects and never finishes is dropped.
        QTimer::singleShot(readTimeoutMs, socket, [guard] {
            if (guard) guard->abort();
        });
        readMessage();
    }
}

QList<QUrl> urlsFromArguments(const QStringList& arguments)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    QList<QUrl> urls;
    for (const QString& argument : arguments) {
        if (argument.isEmpty()) continue;
        // A name like "notes:1.png" that exists here is a file, not a URL.
        if (scheme.match(argument).hasMatch() && !QFileInfo::exists(argument))
            urls.append(QUrl(argument));
        else
            urls.append(QUrl::fromLocalFile(QFileInfo(argument).absoluteFilePath()));
    }
    return urls;
}

} // namespace glintra
