// One instance per user: a later launch hands its files to the running one.
#include "app/SingleInstance.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>

namespace glintra {
namespace {

using test::waitUntil;

constexpr int processLimitMs = 60000;

TEST(SingleInstanceTest, ASecondLaunchHandsItsFilesToTheRunningInstance)
{
    QTemporaryDir runtime;
    QTemporaryDir work;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QProcess running;
    running.setProcessEnvironment(environment);
    running.start(QStringLiteral(PROBE_PATH), {});
    // Process limits only guard against a hang: a loaded machine stretches a start to seconds.
    ASSERT_TRUE(running.waitForReadyRead(processLimitMs));
    ASSERT_EQ(running.readLine().trimmed(), QByteArray("listening"));

    QProcess second;
    second.setProcessEnvironment(environment);
    second.setWorkingDirectory(work.path());
    second.start(
        QStringLiteral(GLINTRA_PATH), { QStringLiteral("holiday photo.jpg"), QStringLiteral("glintra://open") });
    ASSERT_TRUE(second.waitForFinished(processLimitMs));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    ASSERT_TRUE(running.waitForFinished(processLimitMs));
    EXPECT_EQ(running.exitCode(), 0);
    const QStringList received = QString::fromUtf8(running.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    const QUrl file = QUrl::fromLocalFile(QDir(work.path()).filePath(QStringLiteral("holiday photo.jpg")));
    EXPECT_EQ(received, (QStringList { file.toString(QUrl::FullyEncoded), QStringLiteral("glintra://open") }));
}

TEST(SingleInstanceTest, OtherUsersAreRefusedBothWays)
{
    QTemporaryDir runtime;
    const QString path = runtime.filePath(QStringLiteral("glintra.socket"));
    bool received = false;
    {
        // A listener that expects someone else turns us away.
        SingleInstance listener(path, ::getuid() + 1);
        ASSERT_EQ(listener.claim(), SingleInstance::Claim::first);
        ASSERT_TRUE(listener.listen());
        QObject::connect(&listener, &SingleInstance::argumentsReceived, [&] { received = true; });
        // The sender does not wait for an answer (a busy instance gives none), so what counts
        // is that nothing arrives.
        QFuture<bool> handed
            = QtConcurrent::run([path] { return SingleInstance(path).handOver({ QStringLiteral("a") }); });
        ASSERT_TRUE(waitUntil([&] { return handed.isFinished(); }));
        waitUntil([] { return false; }, 100);
        EXPECT_FALSE(received);
    }
    {
        // A sender hands nothing to a listener that is not the user it expects.
        SingleInstance listener(path);
        ASSERT_EQ(listener.claim(), SingleInstance::Claim::first);
        ASSERT_TRUE(listener.listen());
        QObject::connect(&listener, &SingleInstance::argumentsReceived, [&] { received = true; });
        QFuture<bool> handed = QtConcurrent::run(
            [path] { return SingleInstance(path, ::getuid() + 1).handOver({ QStringLiteral("a") }); });
        ASSERT_TRUE(waitUntil([&] { return handed.isFinished(); }));
        EXPECT_FALSE(handed.result());
        waitUntil([] { return false; }, 100);
        EXPECT_FALSE(received);

        // Our own user is taken.
        QFuture<bool> ours
            = QtConcurrent::run([path] { return SingleInstance(path).handOver({ QStringLiteral("b") }); });
        ASSERT_TRUE(waitUntil([&] { return ours.isFinished(); }));
        EXPECT_TRUE(ours.result());
        EXPECT_TRUE(waitUntil([&] { return received; }));
    }
}

TEST(SingleInstanceTest, OnlyTheLockHolderListensAndReplacesAStaleSocket)
{
    QTemporaryDir runtime;
    const QString path = runtime.filePath(QStringLiteral("glintra.socket"));
    QFile stale(path);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance first(path);
    ASSERT_EQ(first.claim(), SingleInstance::Claim::first);
    EXPECT_TRUE(first.listen());
    struct stat before { };
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
    EXPECT_TRUE(S_ISSOCK(before.st_mode));

    // A later instance finds the lock held: it neither listens nor touches the socket.
    SingleInstance second(path);
    EXPECT_EQ(second.claim(), SingleInstance::Claim::running);
    EXPECT_FALSE(second.listen());
    struct stat after { };
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // Once the first has gone, the lock is free again.
    first.close();
    EXPECT_EQ(second.claim(), SingleInstance::Claim::first);
    EXPECT_TRUE(second.listen());
}

TEST(SingleInstanceTest, ALockFileOfSomeoneElseIsNotUsed)
{
    QTemporaryDir runtime;
    const QString path = runtime.filePath(QStringLiteral("glintra.socket"));
    // A link planted in place of the lock file is not followed.
    ASSERT_TRUE(QFile::link(runtime.filePath(QStringLiteral("elsewhere")), SingleInstance::lockPath(path)));
    SingleInstance instance(path);
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::unavailable);
    EXPECT_FALSE(QFileInfo::exists(runtime.filePath(QStringLiteral("elsewhere"))));
}

// The first instance is the real application, stopped (as when its main thread is busy for
// seconds); a second launch must hand over and leave rather than take the socket.
TEST(SingleInstanceTest, ALaunchBesideAStoppedInstanceHandsOverAndLeaves)
{
    QTemporaryDir runtime;
    QTemporaryDir config;
    QTemporaryDir noModels;
    QTemporaryDir work;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    environment.insert(QStringLiteral("GLINTRA_RESOURCES"), noModels.path());
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("glintra.instance.info=true"));
    const QString socket = runtime.filePath(QStringLiteral("glintra.socket"));
    const QByteArray socketName = QFile::encodeName(socket);

    QProcess first;
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(QStringLiteral(GLINTRA_PATH), {});
    ASSERT_TRUE(first.waitForStarted());
    struct stat before { };
    ASSERT_TRUE(waitUntil([&] { return ::stat(socketName.constData(), &before) == 0; }));
    ::kill(pid_t(first.processId()), SIGSTOP);

    QProcess second;
    second.setProcessEnvironment(environment);
    second.setWorkingDirectory(work.path());
    second.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    second.start(QStringLiteral(GLINTRA_PATH), { QStringLiteral("holiday photo.jpg") });
    // On an idle machine it is gone in well under a second. The limit leaves room for a loaded
    // one (parallel tests, sanitizers), which stretches a whole process start and exit past 5 s;
    // a launch that waited for the stopped instance would still show: its hand-over gives up
    // after 5 s and exits 1, and one that took over would replace the socket.
    const bool finished = second.waitForFinished(processLimitMs);
    if (!finished) second.kill();
    EXPECT_TRUE(finished) << clock.elapsed() << " ms: " << second.readAll().toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    struct stat after { };
    ASSERT_EQ(::stat(socketName.constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    ::kill(pid_t(first.processId()), SIGCONT);
    const QByteArray file
        = QUrl::fromLocalFile(QDir(work.path()).filePath(QStringLiteral("holiday photo.jpg"))).toEncoded();
    QByteArray output;
    EXPECT_TRUE(waitUntil([&] {
        output += first.readAll();
        return output.contains("handed over: " + file);
    })) << output.toStdString();
    first.kill();
    first.waitForFinished();
}

TEST(SingleInstanceTest, ArgumentsBecomeURLs)
{
    QTemporaryDir work;
    QDir::setCurrent(work.path());
    const QList<QUrl> urls = urlsFromArguments({ QStringLiteral("a.png"), QStringLiteral("/abs/b.jpg"),
        QStringLiteral("file:///c%20d.png"), QStringLiteral("glintra://open"), QString() });
    ASSERT_EQ(urls.size(), 4);
    EXPECT_EQ(urls[0], QUrl::fromLocalFile(QDir(work.path()).filePath(QStringLiteral("a.png"))));
    EXPECT_EQ(urls[1], QUrl::fromLocalFile(QStringLiteral("/abs/b.jpg")));
    EXPECT_EQ(urls[2].toLocalFile(), QStringLiteral("/c d.png"));
    EXPECT_EQ(urls[3], QUrl(QStringLiteral("glintra://open")));
}

} // namespace
} // namespace glintra
