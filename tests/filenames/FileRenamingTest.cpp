/*
 * Tests renaming an image file in place after its description. The new stem comes from the
 * description, and names already taken get -2, -3 and so on. Each test gets a fresh temporary
 * folder with the renaming setting switched on. renameFileAfterDescription returns the new URL, or
 * an empty result when nothing was renamed. The cases cover collisions, repeats, folders and
 * broken links at a name, deleted files, non-file URLs, and several processes renaming into one
 * folder at once.
 */
#include "description/FileRenaming.h"
#include "common/Settings.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "tests/filenames/QStringPrinting.h"

#include <gtest/gtest.h>

using namespace glintra;

namespace {

const QString description = u"A red car parked beside a tree"_qs;
// The stem expected from the description above, written out rather than derived in the test.
const QString generatedStem = u"car-red-park-tree-beside"_qs;

class FileRenamingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::resetSettings();
        // Switched on for every test; SwitchedOffLeavesTheFileAlone turns it off again.
        Settings::setValue(keys::enableSmartFileRenaming, true);
        ASSERT_TRUE(folder.isValid());
    }

    QString path(const QString& name) const { return folder.filePath(name); }

    // Writes known contents so a test can tell afterwards which file ended up under which name.
    // Uses EXPECT rather than ASSERT because the helper returns a value.
    QUrl makeFile(const QString& name, const QByteArray& contents = "image bytes")
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
        return QUrl::fromLocalFile(path(name));
    }

    QStringList entries() const
    {
        // QDir::System is included so a link to nothing still shows up in the listing; the names
        // come back sorted.
        return QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    }

    QTemporaryDir folder;
};

TEST_F(FileRenamingTest, RenamesWithinTheFolderAndKeepsTheContents)
{
    const auto renamed = renameFileAfterDescription(makeFile(u"IMG_0001.jpg"_qs, "pixels"), description);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(*renamed, QUrl::fromLocalFile(path(generatedStem + u".jpg"_qs)));
    EXPECT_EQ(entries(), QStringList { generatedStem + u".jpg"_qs });
    QFile file(renamed->toLocalFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The bytes survive, so the file was moved rather than rewritten.
    EXPECT_EQ(file.readAll(), QByteArray("pixels"));
}

TEST_F(FileRenamingTest, SwitchedOffLeavesTheFileAlone)
{
    // The setting being absent and being false must both leave the file where it is.
    for (const bool unset : { true, false }) {
        if (unset)
            Settings::remove(keys::enableSmartFileRenaming);
        else
            Settings::setValue(keys::enableSmartFileRenaming, false);
        const QUrl url = makeFile(u"photo.jpg"_qs);
        EXPECT_FALSE(renameFileAfterDescription(url, description));
        EXPECT_EQ(entries(), QStringList { u"photo.jpg"_qs });
    }
}

// taken lists names that exist before the rename; expected is the name the file must end up with.
struct CollisionCase {
    const char* name;
    QString file;
    QString description;
    QStringList taken;
    QString expected;
};

class FileRenamingCollisions : public FileRenamingTest, public ::testing::WithParamInterface<CollisionCase> { };

TEST_P(FileRenamingCollisions, NumbersTakenNames)
{
    const CollisionCase& c = GetParam();
    // Files already holding the taken names get other contents, checked below to be untouched.
    for (const QString& name : c.taken)
        makeFile(name, "someone else's");
    const auto renamed = renameFileAfterDescription(makeFile(c.file, "mine"), c.description);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->toLocalFile(), path(c.expected));
    EXPECT_FALSE(QFile::exists(path(c.file)));
    for (const QString& name : c.taken) {
        QFile other(path(name));
        ASSERT_TRUE(other.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_EQ(other.readAll(), QByteArray("someone else's")) << name.toStdString();
    }
}

// The table pins the rules. A free name takes ".jpg" even from "Photo.JPG" or a file without an
// extension. A numbered name keeps the original extension, "-2.JPG" or "-2.". An empty description
// falls back to the stem "image".
INSTANTIATE_TEST_SUITE_P(Cases, FileRenamingCollisions,
    ::testing::Values(CollisionCase { "Free", u"photo.jpg"_qs, description, {}, generatedStem + u".jpg"_qs },
        CollisionCase {
            "Second", u"photo.jpg"_qs, description, { generatedStem + u".jpg"_qs }, generatedStem + u"-2.jpg"_qs },
        CollisionCase { "Third", u"photo.jpg"_qs, description,
            { generatedStem + u".jpg"_qs, generatedStem + u"-2.jpg"_qs }, generatedStem + u"-3.jpg"_qs },
        CollisionCase { "UpperCaseExtension", u"Photo.JPG"_qs, description, {}, generatedStem + u".jpg"_qs },
        CollisionCase { "UpperCaseExtensionNumbered", u"Photo.JPG"_qs, description, { generatedStem + u".jpg"_qs },
            generatedStem + u"-2.JPG"_qs },
        CollisionCase { "NoExtension", u"photo"_qs, description, {}, generatedStem + u".jpg"_qs },
        CollisionCase { "NoExtensionNumbered", u"photo"_qs, description, { generatedStem + u".jpg"_qs },
            generatedStem + u"-2."_qs },
        CollisionCase { "EmptyDescription", u"photo.jpg"_qs, u""_qs, {}, u"image.jpg"_qs },
        CollisionCase { "EmptyDescriptionNumbered", u"photo.jpg"_qs, u""_qs, { u"image.jpg"_qs }, u"image-2.jpg"_qs }),
    [](const ::testing::TestParamInfo<CollisionCase>& info) { return std::string(info.param.name); });

// Renaming a file already named after the same description returns empty and leaves the folder as
// it was.
TEST_F(FileRenamingTest, TheSameDescriptionAgainKeepsTheName)
{
    const auto first = renameFileAfterDescription(makeFile(u"photo.jpg"_qs), description);
    ASSERT_TRUE(first);
    EXPECT_FALSE(renameFileAfterDescription(*first, description));
    EXPECT_EQ(entries(), QStringList { generatedStem + u".jpg"_qs });

    // A numbered name stays too while the plain one belongs to another file.
    const QUrl numbered = makeFile(generatedStem + u"-2.jpg"_qs);
    EXPECT_FALSE(renameFileAfterDescription(numbered, description));
    EXPECT_EQ(entries(), (QStringList { generatedStem + u"-2.jpg"_qs, generatedStem + u".jpg"_qs }));
}

// A folder and a dangling link hold the first two names, so the file takes the -3 name.
TEST_F(FileRenamingTest, AnyItemAtANameCountsAsTaken)
{
    // A folder, and a link to nothing: neither may be replaced.
    ASSERT_TRUE(QDir(folder.path()).mkdir(generatedStem + u".jpg"_qs));
    ASSERT_TRUE(QFile::link(path(u"gone"_qs), path(generatedStem + u"-2.jpg"_qs)));
    const auto renamed = renameFileAfterDescription(makeFile(u"photo.jpg"_qs), description);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->toLocalFile(), path(generatedStem + u"-3.jpg"_qs));
    EXPECT_TRUE(QFileInfo(path(generatedStem + u".jpg"_qs)).isDir());
    EXPECT_TRUE(QFileInfo(path(generatedStem + u"-2.jpg"_qs)).isSymLink());
}

// Processes that rename files after the same description at the same moment: each file takes
// the next free number, whoever got there first, whether the file system renames without
// replacing in one step or needs a link and an unlink.
TEST_F(FileRenamingTest, RacingRenamesEachTakeTheNextFreeNumber)
{
    // 8 processes with 30 files each give 240 renames, so the names run from the plain stem up to
    // -240.
    constexpr int processes = 8;
    constexpr int filesEach = 30;
    // The first argument to the child picks how it renames, as described above the test.
    for (const char* method : { "automatic", "link" }) {
        SCOPED_TRACE(method);
        QSet<QByteArray> contentsBefore;
        std::vector<std::unique_ptr<QProcess>> children;
        for (int process = 0; process < processes; ++process) {
            QStringList arguments { QString::fromLatin1(method), description };
            for (int file = 0; file < filesEach; ++file) {
                const QByteArray contents = QByteArray::number(process) + '-' + QByteArray::number(file);
                arguments << makeFile(u"p"_qs + QString::fromLatin1(contents) + u".jpg"_qs, contents).toLocalFile();
                contentsBefore.insert(contents);
            }
            auto child = std::make_unique<QProcess>();
            child->start(QStringLiteral(GLINTRA_RENAME_FILES_CHILD), arguments);
            ASSERT_TRUE(child->waitForStarted());
            children.push_back(std::move(child));
        }
        // Every child first prints one line when ready. Only after all have done so does each get
        // "go", so the renames start together.
        for (auto& child : children)
            while (!child->canReadLine())
                ASSERT_TRUE(child->waitForReadyRead(60000)) << child->readAllStandardError().toStdString();
        for (auto& child : children) {
            child->readLine();
            child->write("go\n");
        }
        for (auto& child : children) {
            ASSERT_TRUE(child->waitForBytesWritten(60000));
            // Closing the write side tells each child that nothing more is coming on its input.
            child->closeWriteChannel();
        }
        for (auto& child : children) {
            ASSERT_TRUE(child->waitForFinished(120000));
            EXPECT_EQ(child->exitCode(), 0) << child->readAllStandardError().toStdString();
        }

        QStringList expected { generatedStem + u".jpg"_qs };
        for (int n = 2; n <= processes * filesEach; ++n)
            expected << generatedStem + u'-' + QString::number(n) + u".jpg"_qs;
        expected.sort();
        QStringList found = entries();
        found.sort();
        // Every number from 2 to 240 must be used once, with no gaps or duplicates.
        EXPECT_EQ(found, expected);
        QSet<QByteArray> contentsAfter;
        for (const QString& name : found) {
            QFile file(path(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            contentsAfter.insert(file.readAll());
            // Each file is removed after reading so the second method starts in an empty folder.
            file.remove();
        }
        // The same contents as before means no file was lost or overwritten in the race.
        EXPECT_EQ(contentsAfter, contentsBefore);
    }
}

TEST_F(FileRenamingTest, DeletedFileIsNotRenamed)
{
    const QUrl url = makeFile(u"photo.jpg"_qs);
    ASSERT_TRUE(QFile::remove(url.toLocalFile()));
    // A file deleted before the call is not renamed and nothing new appears.
    EXPECT_FALSE(renameFileAfterDescription(url, description));
    EXPECT_TRUE(entries().isEmpty());
}

TEST_F(FileRenamingTest, NonFileUrlIsNotRenamed)
{
    // A URL that is not a local file gives an empty result.
    EXPECT_FALSE(renameFileAfterDescription(QUrl(u"https://example.com/photo.jpg"_qs), description));
}

} // namespace
