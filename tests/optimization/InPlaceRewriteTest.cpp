// What happens to the user's file when the system gets in the way: a write that fails or is
// killed halfway, a file or folder without write permission, a replace that is refused.
#include "optimization/TemporarySibling.h"
#include "tests/optimization/OptimizationTestSupport.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace glintra {
namespace {

using test::contents;
using test::runChild;
using test::temporaryFiles;

// The child's exit status for an optimiser's error case (see OptimizeFileChild.cpp).
constexpr int exitFor(int errorCase) { return 10 + errorCase; }
constexpr int fileNotWritable = 1;
constexpr int destinationCreationFailed = 3;
constexpr int encodingFailed = 5;
constexpr int replaceFailed = 3; // a std::system_error, passed on as it is

class InPlaceRewriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The other user must be able to reach the files.
        ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    }

    QString makePhoto(const QString& name, int width = 3000, int height = 1200)
    {
        const QString file = folder.filePath(name);
        test::save(test::gradient(width, height), file, "[Q=60]");
        return file;
    }

    QTemporaryDir folder;
};

TEST_F(InPlaceRewriteTest, AWriteThatFailsHalfwayLeavesTheOriginal)
{
    const QString photo = makePhoto(QStringLiteral("photo.jpg"));
    const QByteArray before = contents(photo);
    ASSERT_GT(before.size(), 16 * 1024);
    const test::ChildLimits tinyFiles { 16 * 1024, false };

    EXPECT_EQ(runChild({ "compress", photo, "1.0" }, tinyFiles), exitFor(encodingFailed));
    EXPECT_EQ(contents(photo), before);
    EXPECT_EQ(runChild({ "resize", photo, "2500", "2500" }, tinyFiles), exitFor(encodingFailed));
    EXPECT_EQ(contents(photo), before);
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty());

    // Without the limit the same calls go through.
    EXPECT_EQ(runChild({ "resize", photo, "2500", "2500" }), 0);
    EXPECT_EQ(test::reload(photo).width(), 2500);
}

TEST_F(InPlaceRewriteTest, AWriteKilledHalfwayLeavesNothingBehind)
{
    const QString photo = makePhoto(QStringLiteral("photo.jpg"));
    const QByteArray before = contents(photo);
    const test::ChildLimits killedAtSixteenKilobytes { 16 * 1024, false, true };

    EXPECT_EQ(runChild({ "compress", photo, "1.0" }, killedAtSixteenKilobytes), 128 + SIGXFSZ);
    EXPECT_EQ(runChild({ "resize", photo, "2500", "2500" }, killedAtSixteenKilobytes), 128 + SIGXFSZ);
    EXPECT_EQ(contents(photo), before);
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty()) << temporaryFiles(folder.path()).join(' ').toStdString();
}

TEST_F(InPlaceRewriteTest, TheSiblingIsNamedAndReplacesTheTargetWithOrWithoutUnnamedFiles)
{
    for (const auto naming : { TemporarySibling::Naming::whenComplete, TemporarySibling::Naming::fromTheStart }) {
        const QString target = folder.filePath(QStringLiteral("target.png"));
        test::writeBytes(target, "old");
        const QString usersTemporary = target + QStringLiteral(".temp");
        test::writeBytes(usersTemporary, "keep me");
        struct stat original { };
        ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &original), 0);
        {
            // Abandoned before it is finished: nothing stays.
            TemporarySibling abandoned(target, naming);
            ASSERT_EQ(::write(abandoned.descriptor(), "new", 3), 3);
        }
        EXPECT_EQ(temporaryFiles(folder.path()), QStringList { QStringLiteral("target.png.temp") });
        {
            TemporarySibling sibling(target, naming);
            ASSERT_EQ(::write(sibling.descriptor(), "newer", 5), 5);
            EXPECT_EQ(sibling.size(), 5);
            sibling.finish(original);
            EXPECT_EQ(sibling.path(), target + QStringLiteral(".1.temp"));
            EXPECT_EQ(contents(sibling.path()), QByteArray("newer"));
            sibling.replaceTarget();
        }
        EXPECT_EQ(contents(target), QByteArray("newer"));
        EXPECT_EQ(contents(usersTemporary), QByteArray("keep me"));
        EXPECT_EQ(temporaryFiles(folder.path()), QStringList { QStringLiteral("target.png.temp") });
        QFile::remove(usersTemporary);
    }
}

TEST_F(InPlaceRewriteTest, ReadOnlyFilesAndFoldersAreLeftAlone)
{
    const bool otherUser = test::isRoot();

    const QString readOnly = makePhoto(QStringLiteral("read-only.jpg"));
    ASSERT_EQ(::chmod(QFile::encodeName(readOnly).constData(), 0444), 0);

    QDir(folder.path()).mkdir(QStringLiteral("locked"));
    const QString lockedFolder = folder.filePath(QStringLiteral("locked"));
    const QString inLockedFolder = makePhoto(QStringLiteral("locked/photo.jpg"));
    ASSERT_EQ(::chmod(QFile::encodeName(inLockedFolder).constData(), 0666), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(lockedFolder).constData(), 0555), 0);
    if (!otherUser && ::access(QFile::encodeName(readOnly).constData(), W_OK) == 0)
        GTEST_SKIP() << "permissions do not bind here";

    const test::ChildLimits limits { std::nullopt, otherUser };
    const QByteArray readOnlyBefore = contents(readOnly);
    const QByteArray lockedBefore = contents(inLockedFolder);
    EXPECT_EQ(runChild({ "compress", readOnly, "0.5" }, limits), exitFor(fileNotWritable));
    EXPECT_EQ(runChild({ "resize", readOnly, "100", "100" }, limits), exitFor(fileNotWritable));
    EXPECT_EQ(runChild({ "compress", inLockedFolder, "0.5" }, limits), exitFor(destinationCreationFailed));
    EXPECT_EQ(runChild({ "resize", inLockedFolder, "100", "100" }, limits), exitFor(destinationCreationFailed));
    EXPECT_EQ(contents(readOnly), readOnlyBefore);
    EXPECT_EQ(contents(inLockedFolder), lockedBefore);
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty());
    EXPECT_TRUE(temporaryFiles(lockedFolder).isEmpty());
    ::chmod(QFile::encodeName(lockedFolder).constData(), 0755);
}

TEST_F(InPlaceRewriteTest, ARefusedReplacePassesOnTheSystemError)
{
    // In a sticky folder anyone may add files, but only a file's owner may replace it: the
    // temporary file is written, and the rename over root's file is refused.
    if (!test::isRoot()) GTEST_SKIP() << "needs another user";
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 01777), 0);
    const QString photo = makePhoto(QStringLiteral("shared.jpg"));
    ASSERT_EQ(::chmod(QFile::encodeName(photo).constData(), 0666), 0);
    const QByteArray before = contents(photo);

    const test::ChildLimits asOtherUser { std::nullopt, true };
    EXPECT_EQ(runChild({ "compress", photo, "0.5" }, asOtherUser), replaceFailed);
    EXPECT_EQ(runChild({ "resize", photo, "100", "100" }, asOtherUser), replaceFailed);
    EXPECT_EQ(contents(photo), before);
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty());
}

} // namespace
} // namespace glintra
