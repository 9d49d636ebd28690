// One instance per user: a later launch hands its files to the running one.
#include "app/SingleInstance.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFuture>
#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

namespace glintra {
namespace {

using test::waitUntil;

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
    ASSERT_TRUE(running.waitForReadyRead(10000));
    ASSERT_EQ(running.readLine().trimmed(), QByteArray("listening"));

    QProcess second;
    second.setProcessEnvironment(environment);
    second.setWorkingDirectory(work.path());
    second.start(
        QStringLiteral(GLINTRA_PATH), { QStringLiteral("holiday photo.jpg"), QStringLiteral("glintra://open") });
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    ASSERT_TRUE(running.waitForFinished(10000));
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
        ASSERT_TRUE(listener.listen());
        QObject::connect(&listener, &SingleInstance::argumentsReceived, [&] { received = true; });
        QFuture<bool> handed
            = QtConcurrent::run([path] { return SingleInstance(path).handOver({ QStringLiteral("a") }); });
        ASSERT_TRUE(waitUntil([&] { return handed.isFinished(); }));
        EXPECT_FALSE(handed.result());
        EXPECT_FALSE(received);
    }
    {
        // A sender hands nothing to a listener that is not the user it expects.
        SingleInstance listener(path);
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
        EXPECT_TRUE(received);
    }
}

TEST(SingleInstanceTest, AStaleSocketIsReplaced)
{
    QTemporaryDir runtime;
    const QString path = runtime.filePath(QStringLiteral("glintra.socket"));
    QFile stale(path);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance listener(path);
    EXPECT_TRUE(listener.listen());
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
