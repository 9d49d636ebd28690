#include "app/SingleInstance.h"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>
#include <unistd.h>

namespace glintra {

namespace {
// A hand-over is a list of paths and URLs; anything larger is not ours.
constexpr qint64 maximumMessageBytes = 4 * 1024 * 1024;
constexpr int readTimeoutMs = 2000;
const char acknowledgement = '\x06';
} // namespace

SingleInstance::SingleInstance(QString socketPath, uid_t allowedUser, QObject* parent)
    : QObject(parent)
    , socketPath_(std::move(socketPath))
    , allowedUser_(allowedUser)
{
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
}

SingleInstance::~SingleInstance() { server_.close(); }

QString SingleInstance::defaultSocketPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) return runtime + QStringLiteral("/glintra.socket");
    return QDir::temp().filePath(QStringLiteral("glintra-%1.socket").arg(::getuid()));
}

long SingleInstance::peerUid(qintptr socketDescriptor)
{
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
    return long(credentials.uid);
}

bool SingleInstance::handOver(const QStringList& arguments, int timeoutMs) const
{
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(timeoutMs)) return false;
    // The listener must be ours as well: never hand file names to another user's socket.
    if (peerUid(socket.socketDescriptor()) != long(allowedUser_)) return false;

    QByteArray message;
    QDataStream stream(&message, QIODevice::WriteOnly);
    stream << arguments;
    QByteArray framed;
    QDataStream(&framed, QIODevice::WriteOnly) << qint64(message.size());
    socket.write(framed + message);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    while (socket.bytesAvailable() < 1)
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    char reply = 0;
    return socket.getChar(&reply) && reply == acknowledgement;
}

bool SingleInstance::listen()
{
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (server_.listen(socketPath_)) return true;
    // A socket file left by a process that died: nobody answers on it, so replace it.
    if (server_.serverError() == QAbstractSocket::AddressInUseError) {
        QLocalSocket probe;
        probe.connectToServer(socketPath_);
        if (probe.waitForConnected(200)) return false;
        QLocalServer::removeServer(socketPath_);
        return server_.listen(socketPath_);
    }
    return false;
}

void SingleInstance::acceptConnection()
{
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (peerUid(socket->socketDescriptor()) != long(allowedUser_)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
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
            socket->putChar(acknowledgement);
            socket->flush();
            Q_EMIT argumentsReceived(arguments);
        };
        connect(socket, &QLocalSocket::readyRead, this, readMessage);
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
