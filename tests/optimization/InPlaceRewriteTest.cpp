// What happens to the user's file when the system gets in the way: a write that fails or is
// killed halfway, a file or folder without write permission, a replace that is refused.
#include "optimization/TemporarySibling.h"
#include "tests/optimization/OptimizationTestSupport.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace glintra {
namespace {

using test::contents;
using test::runChild;
using test::temporaryFiles;

// The child's exit status for an optimiser's error case (see OptimizeFileChild.cpp).
constexpr int exitFor(int errorCase) { return 10 + errorCase; }
// Error case numbers from the optimiser; exitFor turns them into child exit statuses, e.g.
// fileNotWritable 1 gives 11, destinationCreationFailed 3 gives 13 and encodingFailed 5 gives 15.
constexpr int fileNotWritable = 1;
constexpr int destinationCreationFailed = 3;
constexpr int encodingFailed = 5;
// This one is compared with the child's exit status directly, not through exitFor.
constexpr int replaceFailed = 3; // a std::system_error, passed on as it is

class InPlaceRewriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The other user must be able to reach the files.
        ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    }

    // The default 3000 x 1200 at Q=60 is larger than 16 KiB, which the first test asserts before
    // relying on it.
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
    // Files the child writes are capped at 16 KiB, and it runs as the same user; the capped write
    // fails with an error rather than a signal, and the child reports that as encodingFailed.
    const test::ChildLimits tinyFiles { 16 * 1024, false };

    EXPECT_EQ(runChild({ "compress", photo, "0.9" }, tinyFiles), exitFor(encodingFailed));
    EXPECT_EQ(contents(photo), before);
    // 3000 wide is over 2500, so this call has to write a new file too.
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
    // The third field makes the cap kill the child with SIGXFSZ instead of failing the write.
    const test::ChildLimits killedAtSixteenKilobytes { 16 * 1024, false, true };

    EXPECT_EQ(runChild({ "compress", photo, "0.9" }, killedAtSixteenKilobytes), 128 + SIGXFSZ);
    EXPECT_EQ(runChild({ "resize", photo, "2500", "2500" }, killedAtSixteenKilobytes), 128 + SIGXFSZ);
    EXPECT_EQ(contents(photo), before);
    // The child dies without running any cleanup, yet no sibling may remain in the folder.
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty()) << temporaryFiles(folder.path()).join(' ').toStdString();
}

TEST_F(InPlaceRewriteTest, TheSiblingIsNamedAndReplacesTheTargetWithOrWithoutUnnamedFiles)
{
    // Both naming modes must behave the same from the outside.
    for (const auto naming : { TemporarySibling::Naming::whenComplete, TemporarySibling::Naming::fromTheStart }) {
        const QString target = folder.filePath(QStringLiteral("target.png"));
        test::writeBytes(target, "old");
        const QString usersTemporary = target + QStringLiteral(".temp");
        // The user's own "target.png.temp" takes the first sibling name, so the sibling must
        // choose another one and leave this file untouched.
        test::writeBytes(usersTemporary, "keep me");
        struct stat original { };
        // The target's status is taken before the rewrite and handed to finish.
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
            // ".temp" was taken by the user's file, so the sibling is numbered:
            // "target.png.1.temp".
            EXPECT_EQ(sibling.path(), target + QStringLiteral(".1.temp"));
            EXPECT_EQ(contents(sibling.path()), QByteArray("newer"));
            // replaceTarget renames the sibling over the target, after which the sibling's path no
            // longer exists.
            sibling.replaceTarget();
        }
        EXPECT_EQ(contents(target), QByteArray("newer"));
        EXPECT_EQ(contents(usersTemporary), QByteArray("keep me"));
        EXPECT_EQ(temporaryFiles(folder.path()), QStringList { QStringLiteral("target.png.temp") });
        // Removed so that the next naming mode starts from the same folder.
        QFile::remove(usersTemporary);
    }
}

// A name of exactly `bytes` bytes in UTF-8, ending in ".jpg"; `character` fills it up.
QString nameOfLength(int bytes, const QString& character)
{
    QString name;
    // Fills with whole characters while one more still leaves room for ".jpg"; e.g. for 9 bytes of
    // "é" (2 bytes each) it stops at 4 bytes, because a third would need 4 + 2 + 4 = 10.
    while (name.toUtf8().size() + character.toUtf8().size() + 4 <= bytes)
        name += character;
    // Pads with single-byte 'x' when the character's width does not divide the room evenly: 4
    // bytes become 5, and 5 + 4 = 9.
    while (name.toUtf8().size() + 4 < bytes)
        name += u'x';
    return name + QStringLiteral(".jpg");
}

TEST_F(InPlaceRewriteTest, ALeftoverOfAKilledRewriteGoesAtTheNextRunAndNothingElseDoes)
{
    // 255 bytes is the usual limit for one file name on Linux file systems, so the sibling of such
    // a name cannot simply add a suffix and must fit in 255 bytes, which is checked below.
    const QString longName = nameOfLength(255, QStringLiteral("é"));
    for (const char* naming : { "unnamed", "named" }) {
        for (const QString& name : { QStringLiteral("photo.jpg"), longName }) {
            SCOPED_TRACE(std::string(naming) + " " + name.toStdString());
            const QString photo = makePhoto(name, 300, 200);
            const QByteArray before = contents(photo);
            // The child is killed with SIGKILL right after its sibling is named, in both modes,
            // leaving exactly one leftover.
            EXPECT_EQ(runChild({ "killed-after-naming", photo, QString::fromLatin1(naming) }), 128 + SIGKILL);
            const QStringList leftovers = temporaryFiles(folder.path());
            ASSERT_EQ(leftovers.size(), 1);
            EXPECT_LE(QFile::encodeName(leftovers.first()).size(), 255);
            EXPECT_EQ(contents(photo), before);

            // A user's own files, one of them even named like a sibling of the photo, and a
            // rewrite of another process still under way.
            test::writeBytes(folder.filePath(QStringLiteral("notes.temp")), "mine");
            const QString usersSiblingName
                = QFile::decodeName(siblingName(QFile::encodeName(QFileInfo(photo).fileName()), 7, 255));
            test::writeBytes(folder.filePath(usersSiblingName), "mine too");
            const QString other = makePhoto(QStringLiteral("other.png"), 30, 20);
            struct stat otherStatus { };
            ASSERT_EQ(::stat(QFile::encodeName(other).constData(), &otherStatus), 0);
            TemporarySibling underWay(other);
            ASSERT_EQ(::write(underWay.descriptor(), "new", 3), 3);
            // Finished but not yet moved over its target: a rewrite that is still under way, which
            // the cleanup must not take for a leftover.
            underWay.finish(otherStatus);

            // The next run in the folder, here a compression of another file.
            const QString next = makePhoto(QStringLiteral("next.jpg"), 300, 200);
            // A run on an unrelated file in the same folder removes the killed run's leftover.
            EXPECT_EQ(runChild({ "compress", next, "0.5" }), 0);
            QStringList expected { QStringLiteral("notes.temp"), QStringLiteral("other.png.temp"), usersSiblingName };
            expected.sort();
            // What remains is the user's two files and the rewrite still under way, compared in
            // sorted order.
            EXPECT_EQ(temporaryFiles(folder.path()), expected);
            EXPECT_EQ(contents(photo), before);

            // The pending sibling can still replace its target after the cleanup.
            underWay.replaceTarget();
            EXPECT_EQ(contents(other), QByteArray("new"));
            // The folder is emptied so that every combination starts from nothing.
            for (const QString& file : QDir(folder.path()).entryList(QDir::Files))
                QFile::remove(folder.filePath(file));
        }
    }
}

TEST_F(InPlaceRewriteTest, NamesUpToTheLimitAreRewrittenAndTheirSiblingsFit)
{
    // Lengths up to 255 bytes filled with 1-, 2- and 3-byte characters, so both the full names and
    // the siblings made from them must stay within the limit.
    for (const int length : { 250, 251, 253, 255 }) {
        for (const QString& character : { QStringLiteral("a"), QStringLiteral("é"), QStringLiteral("猫") }) {
            const QString name = nameOfLength(length, character);
            SCOPED_TRACE(name.toStdString());
            const QString photo = makePhoto(name, 600, 400);
            ASSERT_TRUE(QFile::exists(photo));
            EXPECT_EQ(runChild({ "compress", photo, "0.3" }), 0);
            // 600 x 400 fitted into 300 x 300 takes the factor 0.5, giving 300 wide.
            EXPECT_EQ(runChild({ "resize", photo, "300", "300" }), 0);
            EXPECT_EQ(test::reload(photo).width(), 300);
            EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty());
            QFile::remove(photo);
        }
    }
}

TEST_F(InPlaceRewriteTest, UserAttributesSurviveTheRewrite)
{
    const QString photo = makePhoto(QStringLiteral("tagged.jpg"));
    const QByteArray path = QFile::encodeName(photo);
    const std::pair<const char*, QByteArray> attributes[] = {
        { "user.xdg.comment", "Our dog on the beach" },
        { "user.xdg.tags", "holiday,dog" },
    };
    // Some file systems refuse user attributes, and then the test cannot run.
    for (const auto& [name, value] : attributes)
        if (::setxattr(path.constData(), name, value.constData(), static_cast<size_t>(value.size()), 0) != 0)
            GTEST_SKIP() << "no user attributes on this file system";

    EXPECT_EQ(runChild({ "compress", photo, "0.5" }), 0);
    EXPECT_EQ(runChild({ "resize", photo, "1000", "1000" }), 0);
    EXPECT_EQ(test::reload(photo).width(), 1000);
    // The rewritten file replaces the old one, so the attributes must be carried over to it.
    for (const auto& [name, value] : attributes) {
        char read[256];
        const ssize_t length = ::getxattr(path.constData(), name, read, sizeof read);
        // A failed read returns -1, which is clamped to 0 so the comparison sees an empty value
        // instead of a negative length.
        EXPECT_EQ(QByteArray(read, static_cast<int>(std::max<ssize_t>(length, 0))), value) << name;
    }
    // Nothing of ours stays on the file.
    char names[1024];
    const ssize_t length = ::listxattr(path.constData(), names, sizeof names);
    ASSERT_GT(length, 0);
    QByteArrayList userNames;
    // listxattr returns names separated by NUL bytes, with a NUL after the last one; dropping that
    // last byte keeps split from adding an empty name.
    for (const QByteArray& name : QByteArray(names, static_cast<int>(length) - 1).split('\0'))
        if (name.startsWith("user.")) userNames.append(name);
    std::sort(userNames.begin(), userNames.end());
    EXPECT_EQ(userNames, QByteArrayList({ "user.xdg.comment", "user.xdg.tags" }));
}

TEST_F(InPlaceRewriteTest, ReadOnlyFilesAndFoldersAreLeftAlone)
{
    // Permissions do not bind root, so as root the child runs as another user.
    const bool otherUser = test::isRoot();

    const QString readOnly = makePhoto(QStringLiteral("read-only.jpg"));
    ASSERT_EQ(::chmod(QFile::encodeName(readOnly).constData(), 0444), 0);

    QDir(folder.path()).mkdir(QStringLiteral("locked"));
    const QString lockedFolder = folder.filePath(QStringLiteral("locked"));
    const QString inLockedFolder = makePhoto(QStringLiteral("locked/photo.jpg"));
    ASSERT_EQ(::chmod(QFile::encodeName(inLockedFolder).constData(), 0666), 0);
    // The file itself is writable, but the folder forbids new entries, so no sibling can be
    // created: destinationCreationFailed, while the read-only file gives fileNotWritable.
    ASSERT_EQ(::chmod(QFile::encodeName(lockedFolder).constData(), 0555), 0);
    // Not root, yet the read-only file is still writable: the file system ignores the mode bits.
    if (!otherUser && ::access(QFile::encodeName(readOnly).constData(), W_OK) == 0)
        GTEST_SKIP() << "permissions do not bind here";

    // No size cap here, and another user only when the tests run as root.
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
    // A world-writable sticky folder: the other user can create the sibling, but cannot rename it
    // over a file owned by root.
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 01777), 0);
    const QString photo = makePhoto(QStringLiteral("shared.jpg"));
    // The photo is writable by anyone, so the child passes the writability check and fails only at
    // the replace.
    ASSERT_EQ(::chmod(QFile::encodeName(photo).constData(), 0666), 0);
    const QByteArray before = contents(photo);

    const test::ChildLimits asOtherUser { std::nullopt, true };
    EXPECT_EQ(runChild({ "compress", photo, "0.5" }, asOtherUser), replaceFailed);
    EXPECT_EQ(runChild({ "resize", photo, "100", "100" }, asOtherUser), replaceFailed);
    EXPECT_EQ(contents(photo), before);
    // The refused rename still removes the sibling it had written.
    EXPECT_TRUE(temporaryFiles(folder.path()).isEmpty());
}

} // namespace
} // namespace glintra
