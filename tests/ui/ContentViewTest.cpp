// The window's intake, batch and row actions, driven without a window and with a
// stand-in engine.
#include "ui/ContentView.h"
#include "common/Settings.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/StandInGenerator.h"
#include "ui/OpenedURLs.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace glintra {
namespace {

using test::StandInGenerator;
using test::waitUntil;

// Records the URLs the window asks the desktop to open, and what each file held at that moment.
class OpenedRecorder : public QObject {
    Q_OBJECT
public:
    // URLs in the order the desktop was asked to open them.
    QList<QUrl> opened;
    // Kept in step with opened. Each file is decoded at the moment of the call, so a preview file
    // deleted later can still be checked by its pixels.
    QList<QImage> images;
public Q_SLOTS:
    // Reached by name through QDesktopServices::setUrlHandler, so it must stay a slot taking a
    // QUrl.
    void open(const QUrl& url)
    {
        opened.append(url);
        images.append(QImage(url.toLocalFile()));
    }
};

// Each test gets cleared settings, an empty shared URL list and its own folder for images. The
// hooks make every ContentView built during the test use a StandInGenerator, and the fixture keeps
// a pointer to it.
class ContentViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The temporary settings store lasts for the whole program, so values set by an earlier
        // test would otherwise still apply.
        test::resetSettings();
        // OpenedURLs is one shared instance; files left over from an earlier test would be taken
        // up by the next window.
        OpenedURLs::instance().pendingURLs.clear();
        OpenedURLs::instance().isMainWindowVisible = false;
        // The factory runs while a ContentView is built, so generator stays null until then. Tests
        // that build a view themselves use generator only after make_unique returns.
        ContentView::setGeneratorFactory([this] {
            generator = new StandInGenerator;
            return generator;
        });
        // The renamer is given the address of generator, not its value, so it reaches the engine
        // the factory makes later.
        ContentView::setFileRenamer(std::make_shared<test::StandInRenamer>(&generator));
        // File URLs go to the recorder instead of the desktop, so opening a file only records it.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
        // A known clipboard text lets a test tell whether anything was copied at all.
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    }

    void TearDown() override
    {
        // Undone here because the factory lambda captures this fixture, and the hooks would
        // otherwise outlive it.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        ContentView::setGeneratorFactory({});
        ContentView::setFileRenamer(nullptr);
    }

    // A loaded window, as after its start-up.
    std::unique_ptr<ContentView> loadedView()
    {
        // Building the view calls the factory, which sets generator before the next line uses it.
        auto view = std::make_unique<ContentView>();
        // Marks the engine as loaded directly, without the start-up path that appeared() runs.
        generator->setLoaded();
        return view;
    }

    // Writes a solid-colour PNG into the test folder and returns its file URL. Calling it again
    // with the same name rewrites the file and gives an equal URL, which tests compare against a
    // row's originalURL.
    QUrl image(const QString& name, int width = 64, int height = 48, QColor colour = Qt::red)
    {
        QImage pixels(width, height, QImage::Format_RGB32);
        pixels.fill(colour);
        const QString path = directory.filePath(name);
        EXPECT_TRUE(pixels.save(path, "PNG"));
        return QUrl::fromLocalFile(path);
    }

    static QByteArray contents(const QUrl& url)
    {
        QFile file(url.toLocalFile());
        // An empty array stands for a file that cannot be opened, so comparing against it fails
        // instead of throwing.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // What the application delegate does with files handed over: they wait in the pending
    // list, and every window hears of them.
    static void handOver(const QList<QUrl>& urls)
    {
        OpenedURLs& shared = OpenedURLs::instance();
        shared.pendingURLs += urls;
        // The URLs are appended before posting, so a window that reacts to the post already finds
        // them pending.
        shared.post(urls);
    }

    QUrl notAnImage(const QString& name)
    {
        // Text saved under an image name, so only decoding, not the extension, can reject it.
        QFile file(directory.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not an image at all");
        return QUrl::fromLocalFile(file.fileName());
    }

    static bool idle(const ContentView& view)
    {
        // Idle needs all three: no intake under way, no batch running, and nothing left queued.
        // processingQueue() is not const, hence the cast.
        return !view.isTakingFiles() && !view.isProcessingQueue()
            && const_cast<ContentView&>(view).processingQueue().empty();
    }

    // The rows in arrival order.
    static const std::vector<ProcessedImage>& rows(const ContentView& view) { return view.processedImages()->rows(); }

    // Deleted with the fixture after TearDown, taking every test image with it.
    QTemporaryDir directory;
    // Not owned here; replaced by the factory each time a ContentView is built.
    StandInGenerator* generator = nullptr;
    OpenedRecorder recorder;
};

TEST_F(ContentViewTest, BatchDescribesInOrderAndCountsAndEnds)
{
    auto view = loadedView();
    // A 50 ms reply keeps the batch running long enough to read its counters partway through.
    generator->defaultDelayMs = 50;
    Settings::setValue(keys::copyDescriptionToClipboard, true);
    view->processURLs({ image("a.png"), image("b.png") });

    ASSERT_TRUE(waitUntil([&] { return view->isProcessingQueue(); }));
    EXPECT_FALSE(view->isWelcomeState());
    // currentlyProcessing counts from one, so 2 means the second of two images is being described.
    ASSERT_TRUE(waitUntil([&] { return view->currentlyProcessing() == 2; }));
    EXPECT_EQ(view->statusLine(), QStringLiteral("Processing 2 of 2..."));
    ASSERT_TRUE(waitUntil([&] { return idle(*view); }));

    EXPECT_EQ(view->currentlyProcessing(), 0);
    EXPECT_EQ(view->totalToProcess(), 0);
    // When no batch runs, the status line is a single space, not an empty string.
    EXPECT_EQ(view->statusLine(), QStringLiteral(" "));
    // One batch made the engine recheck its model once.
    EXPECT_EQ(generator->reloadChecks, 1);
    ASSERT_EQ(rows(*view).size(), 2u);
    EXPECT_EQ(rows(*view)[0].description, QStringLiteral("Description 1"));
    EXPECT_EQ(rows(*view)[0].originalURL, image("a.png"));
    EXPECT_EQ(rows(*view)[1].description, QStringLiteral("Description 2"));
    EXPECT_FALSE(rows(*view)[1].isProcessing);
    // A first description passes no temperature; describing again passes 0.7, as a later test
    // checks.
    EXPECT_EQ(generator->temperatures, (std::vector<std::optional<float>> { std::nullopt, std::nullopt }));
    // The list shows the newest first.
    const QModelIndex top = view->processedImages()->index(0);
    // index(0) is the newest row, the reverse of the order rows() gives.
    EXPECT_EQ(top.data(ProcessedImageList::DescriptionRole).toString(), QStringLiteral("Description 2"));
    // A batch begun with two images copies nothing.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
    EXPECT_FALSE(view->isWelcomeState());
}

TEST_F(ContentViewTest, BatchBegunWithOneImageCopiesEveryDescriptionIncludingLaterOnes)
{
    auto view = loadedView();
    Settings::setValue(keys::copyDescriptionToClipboard, true);
    // Each reply is a text, a delay in milliseconds and an optional failure, used in order for
    // successive images.
    generator->replies = { { QStringLiteral("first"), 100, {} }, { QStringLiteral("second"), 50, {} },
        { QStringLiteral("third"), 100, {} } };
    // While held, the engine keeps the first image in progress until release(), so the dialog's
    // files queue behind it.
    generator->held = true;
    view->processURLs({ image("a.png") });
    ASSERT_TRUE(waitUntil([&] { return generator->isProcessing(); }));
    // Two more join from the file dialog while the first is described.
    view->handleFilePickerResult(true, { image("b.png"), image("c.png") });
    EXPECT_TRUE(waitUntil([&] { return view->processingQueue().size() == 2u; }));
    generator->release();

    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == QStringLiteral("first"); }));
    // The copy mark names the first row, which now holds the copied text.
    EXPECT_EQ(view->justCopiedId(), rows(*view)[0].id);
    ASSERT_TRUE(waitUntil([&] { return view->currentlyProcessing() == 3; }));
    EXPECT_EQ(view->totalToProcess(), 1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("second"));
    ASSERT_TRUE(waitUntil([&] { return idle(*view); }));
    // The batch held three images by its end, but it began with one, so every description was
    // copied, the last one included.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("third"));
    // The mark goes a second after the copy.
    ASSERT_TRUE(waitUntil([&] { return !view->justCopiedId(); }));
}

TEST_F(ContentViewTest, AFailureIsShownAsOneAndLeavesTheFileAlone)
{
    struct Case {
        StandInGenerator::Reply reply;
        QString shown;
    };
    // With no failure text, the row shows a generic message; a given failure text is shown as it
    // is.
    const Case cases[] = {
        { { QString(), 0, std::nullopt }, QStringLiteral("Failed to generate description") },
        { { QString(), 0, QStringLiteral("Generation failed: out of memory") },
            QStringLiteral("Generation failed: out of memory") },
        { { QString(), 0, QStringLiteral("Model not loaded") }, QStringLiteral("Model not loaded") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        auto view = loadedView();
        Settings::setValue(keys::copyDescriptionToClipboard, true);
        // Compression, a 10-pixel maximum width and renaming are all on, so an unchanged file and
        // no rename call show none of them ran after the failure.
        Settings::setValue(keys::enableImageCompression, true);
        Settings::setValue(keys::enableImageResize, true);
        Settings::setValue(keys::maxImageWidth, 10);
        Settings::setValue(keys::enableSmartFileRenaming, true);
        generator->replies = { c.reply };
        const QUrl file = image("failing.png");
        // The file's bytes before processing, compared after the row fails.
        const QByteArray bytes = contents(file);
        view->processURLs({ file });
        ASSERT_TRUE(waitUntil([&] { return idle(*view); }));
        ASSERT_EQ(rows(*view).size(), 1u);
        const ProcessedImage& row = rows(*view)[0];
        EXPECT_EQ(row.errorMessage, c.shown);
        EXPECT_FALSE(row.isProcessing);
        EXPECT_EQ(row.description, QString());
        EXPECT_FALSE(row.optimizationInfo);
        EXPECT_FALSE(row.renamedFilename);
        EXPECT_TRUE(generator->renameCalls.empty());
        EXPECT_EQ(contents(file), bytes);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
    }
}

TEST_F(ContentViewTest, AFileGoneOrChangedByItsTurnGetsARowThatSaysSo)
{
    auto view = loadedView();
    Settings::setValue(keys::enableSmartFileRenaming, true);
    Settings::setValue(keys::enableImageCompression, true);
    // The first pass really moves its file, as renaming does.
    generator->rename = [&](const QUrl& url, const QString&) {
        const QString to = directory.filePath(QStringLiteral("renamed-%1.png").arg(generator->renameCalls.size()));
        return QFile::rename(url.toLocalFile(), to) ? std::optional(QUrl::fromLocalFile(to)) : std::nullopt;
    };
    const QUrl twice = image("twice.png"), deleted = image("deleted.png"), replaced = image("replaced.png"),
               last = image("last.png");
    generator->held = true;
    // twice is queued twice. After the first pass renames it away, the second entry finds nothing
    // at the old path.
    view->processURLs({ twice, twice, deleted, replaced, last });
    ASSERT_TRUE(waitUntil([&] { return generator->isProcessing(); }));
    // While the first is described, two queued files change under the window.
    ASSERT_TRUE(QFile::remove(deleted.toLocalFile()));
    ASSERT_TRUE(QFile::remove(replaced.toLocalFile()));
    notAnImage(QStringLiteral("replaced.png"));
    generator->release();
    ASSERT_TRUE(waitUntil([&] { return idle(*view); }));

    ASSERT_EQ(rows(*view).size(), 5u);
    // Only the first and last entries are described; the three in between get rows that give the
    // reason.
    const std::optional<QString> expected[]
        = { std::nullopt, QStringLiteral("The file is no longer there"), QStringLiteral("The file is no longer there"),
              QStringLiteral("The file does not open as an image"), std::nullopt };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows(*view)[i].errorMessage, expected[i]);
        EXPECT_FALSE(rows(*view)[i].isProcessing);
        // Every row carries a 50 by 50 thumbnail, even one whose file is gone or does not decode.
        EXPECT_EQ(rows(*view)[i].thumbnail.size(), QSize(50, 50));
    }
    EXPECT_TRUE(rows(*view)[4].renamedFilename);
    // Two descriptions: the first entry and the last; the error rows never reached the engine.
    EXPECT_EQ(generator->descriptionCalls, 2);
    // The replaced file is left exactly as found, with nothing written over it.
    EXPECT_EQ(contents(replaced), QByteArray("not an image at all"));
}

TEST_F(ContentViewTest, RenameReplacesTheRowWithANewIdAndKeepsTheRest)
{
    auto view = loadedView();
    Settings::setValue(keys::copyDescriptionToClipboard, true);
    Settings::setValue(keys::enableSmartFileRenaming, true);
    const QUrl renamedTo = QUrl::fromLocalFile(directory.filePath(QStringLiteral("red-square.png")));
    // The hook reports a rename without moving anything, so only the row's bookkeeping is under
    // test.
    generator->rename = [&](const QUrl&, const QString&) { return std::optional(renamedTo); };
    generator->replies = { { QStringLiteral("A red square"), 50, {} } };
    view->processURLs({ image("IMG_0001.png") });
    ASSERT_TRUE(waitUntil([&] { return rows(*view).size() == 1; }));
    // The row's id while it is in progress, compared below with the id of the row that replaces
    // it.
    const QUuid firstId = rows(*view)[0].id;
    ASSERT_TRUE(waitUntil([&] { return idle(*view); }));

    ASSERT_EQ(rows(*view).size(), 1u);
    const ProcessedImage& row = rows(*view)[0];
    EXPECT_NE(row.id, firstId);
    EXPECT_EQ(row.originalURL, renamedTo);
    EXPECT_EQ(row.renamedFilename, QStringLiteral("red-square.png"));
    EXPECT_EQ(row.description, QStringLiteral("A red square"));
    EXPECT_FALSE(row.errorMessage);
    EXPECT_FALSE(row.isProcessing);
    EXPECT_EQ(row.thumbnail.size(), QSize(50, 50));
    // The copy mark belongs to the replacing row.
    EXPECT_EQ(view->justCopiedId(), row.id);
}

TEST_F(ContentViewTest, RenamedRowLeavesTheListAndItsSuccessorEntersInTheSamePlace)
{
    auto view = loadedView();
    Settings::setValue(keys::enableSmartFileRenaming, true);
    view->processURLs({ image("a.png"), image("b.png"), image("c.png") });
    ASSERT_TRUE(waitUntil([&] { return idle(*view) && rows(*view).size() == 3; }));
    const QUuid oldId = rows(*view)[1].id;
    // Marks the middle row as copied, to see whether the mark follows it through the rename.
    view->copyToClipboard(QStringLiteral("b"), oldId);

    ProcessedImageList* model = view->processedImages();
    QStringList changes;
    // Records model signals, to check the rename shows as one removal followed by one insertion at
    // the same model row.
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, model, [&](const QModelIndex&, int first, int last) {
        changes << QStringLiteral("removed %1-%2").arg(first).arg(last);
    });
    QObject::connect(model, &QAbstractItemModel::rowsInserted, model, [&](const QModelIndex&, int first, int last) {
        changes << QStringLiteral("inserted %1-%2").arg(first).arg(last);
    });
    generator->rename = [&](const QUrl&, const QString&) {
        return std::optional(QUrl::fromLocalFile(directory.filePath(QStringLiteral("b-renamed.png"))));
    };
    // Describing again with renaming on renames the file, and that replaces the row.
    view->regenerateDescription(rows(*view)[1]);
    ASSERT_TRUE(waitUntil([&] { return !view->regeneratingId(); }));

    // The middle of three rows, shown newest first, is model row 1.
    EXPECT_EQ(changes, (QStringList { "removed 1-1", "inserted 1-1" }));
    ASSERT_EQ(rows(*view).size(), 3u);
    const QUuid newId = rows(*view)[1].id;
    EXPECT_NE(newId, oldId);
    EXPECT_EQ(
        model->data(model->index(1), ProcessedImageList::IdRole).toString(), newId.toString(QUuid::WithoutBraces));
    EXPECT_EQ(model->data(model->index(1), ProcessedImageList::RenamedFilenameRole).toString(),
        QStringLiteral("b-renamed.png"));
    // The copy mark still names the old row, which is no longer in the list.
    EXPECT_EQ(view->justCopiedId(), oldId);
    // indexOf returns -1 for an id that is no longer in the list.
    EXPECT_EQ(model->indexOf(oldId), -1);
}

TEST_F(ContentViewTest, ResizingComesBeforeCompression)
{
    auto view = loadedView();
    Settings::setValue(keys::enableImageResize, true);
    Settings::setValue(keys::enableImageCompression, true);
    Settings::setValue(keys::jpegQuality, 0.5);
    Settings::setValue(keys::maxImageWidth, 300);
    Settings::setValue(keys::maxImageHeight, 300);
    // A 600 by 300 image fitted within 300 by 300 is halved on both sides, giving the 300 by 150
    // checked below.
    QImage pixels(600, 300, QImage::Format_RGB32);
    for (int y = 0; y < pixels.height(); ++y)
        for (int x = 0; x < pixels.width(); ++x)
            pixels.setPixel(x, y, qRgb((x * 7) % 256, (y * 13) % 256, (x * y) % 256));
    const QString path = directory.filePath(QStringLiteral("large.jpg"));
    ASSERT_TRUE(pixels.save(path, "JPEG", 95));
    // The size before processing; the saving shown must be measured from this, not from the
    // resized image.
    const qint64 sizeAsGiven = QFileInfo(path).size();

    view->processURLs({ QUrl::fromLocalFile(path) });
    ASSERT_TRUE(waitUntil([&] { return idle(*view); }));
    const std::optional<OptimizationInfo> info = rows(*view)[0].optimizationInfo;
    ASSERT_TRUE(info);
    // The saving shown is against the file as it was given.
    EXPECT_EQ(info->originalSize, sizeAsGiven);
    // The file is rewritten in place, so its size now equals compressedSize.
    EXPECT_EQ(info->compressedSize, QFileInfo(path).size());
    EXPECT_EQ(QImage(path).size(), QSize(300, 150));

    // Formats the compressor does not write get no record.
    Settings::setValue(keys::enableImageResize, false);
    QImage small(8, 8, QImage::Format_RGB32);
    small.fill(Qt::gray);
    const QString tiff = directory.filePath(QStringLiteral("picture.tiff"));
    // The TIFF is written through vips, the image library the Image wrapper exposes.
    Image::fromQImage(small)->vips().tiffsave(QFile::encodeName(tiff).constData());
    view->processURLs({ QUrl::fromLocalFile(tiff) });
    ASSERT_TRUE(waitUntil([&] { return idle(*view) && rows(*view).size() == 2; }));
    EXPECT_FALSE(rows(*view)[1].optimizationInfo);
}

TEST_F(ContentViewTest, EntryWithoutAFileIsDescribedAndCopiedButNotOptimisedOrRenamed)
{
    auto view = loadedView();
    Settings::setValue(keys::copyDescriptionToClipboard, true);
    Settings::setValue(keys::enableImageCompression, true);
    Settings::setValue(keys::enableImageResize, true);
    QImage pixels(20, 10, QImage::Format_RGB32);
    pixels.fill(Qt::blue);
    // An entry made of pixels with no URL, pushed straight into the queue and started with
    // processQueue instead of through intake.
    view->processingQueue().push_back({ *Image::fromQImage(pixels), std::nullopt });
    view->processQueue();
    ASSERT_TRUE(waitUntil([&] { return idle(*view); }));
    ASSERT_EQ(rows(*view).size(), 1u);
    EXPECT_FALSE(rows(*view)[0].originalURL);
    EXPECT_FALSE(rows(*view)[0].optimizationInfo);
    EXPECT_TRUE(generator->renameCalls.empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Description 1"));
}

TEST_F(ContentViewTest, AnImageWaitingForABusyEngineResumesOnceWhenTheEngineSignalsTwice)
{
    auto view = loadedView();
    view->processURLs({ image("a.png") });
    ASSERT_TRUE(waitUntil([&] { return idle(*view) && rows(*view).size() == 1; }));

    // Describing again keeps the engine busy while the next image waits for it.
    generator->held = true;
    // Describing again keeps the engine busy, so b's row appears but waits its turn.
    view->regenerateDescription(rows(*view)[0]);
    ASSERT_TRUE(waitUntil([&] { return generator->isProcessing(); }));
    view->processURLs({ image("b.png") });
    ASSERT_TRUE(waitUntil([&] { return rows(*view).size() == 2; }));

    // The engine announces its change twice before the waiting image's turn comes round.
    bool again = true;
    // The first time the engine stops being busy, this handler emits the signal once more, so the
    // view hears of it twice; std::exchange makes the repeat happen only once.
    QObject::connect(generator, &AltTextGenerator::isProcessingChanged, view.get(), [&] {
        if (!generator->isProcessing() && std::exchange(again, false)) Q_EMIT generator->isProcessingChanged();
    });
    generator->defaultDelayMs = 50;
    generator->release();
    // After both signals, b's row must end with a description and no error.
    ASSERT_TRUE(waitUntil([&] { return idle(*view) && !rows(*view)[1].description.isEmpty(); }));
    EXPECT_FALSE(again);
    EXPECT_FALSE(rows(*view)[1].errorMessage);
}

TEST_F(ContentViewTest, DropsWhileLoadingWaitForTheLoadAndAreRefusedDuringABatchOrAfterAFailedLoad)
{
    auto view = std::make_unique<ContentView>();
    // A 50 ms load keeps the engine in the loading state when the drop arrives.
    generator->loadDelayMs = 50;
    view->appeared();
    ASSERT_EQ(generator->loadStateKind(), AltTextGenerator::LoadStateKind::loading);
    EXPECT_TRUE(view->acceptsDrops());
    // A drop during loading is accepted and parked in waitingURLs, not refused.
    EXPECT_TRUE(view->dropAction({ image("a.png") }));
    EXPECT_EQ(view->waitingURLs(), QList<QUrl> { image("a.png") });
    // Kept, and described once the model has loaded.
    ASSERT_TRUE(waitUntil([&] { return idle(*view) && rows(*view).size() == 1; }));
    EXPECT_EQ(rows(*view)[0].originalURL, image("a.png"));
    EXPECT_TRUE(view->waitingURLs().isEmpty());

    generator->defaultDelayMs = 100;
    // Records changes to drop acceptance caused by the batch starting.
    QSignalSpy acceptance(view.get(), &ContentView::acceptsDropsChanged);
    view->processURLs({ image("b.png") });
    ASSERT_TRUE(waitUntil([&] { return view->isProcessingQueue(); }));
    EXPECT_FALSE(view->acceptsDrops());
    EXPECT_GT(acceptance.count(), 0);
    EXPECT_FALSE(view->dropAction({ image("c.png") }));
    ASSERT_TRUE(waitUntil([&] { return idle(*view); }));
    EXPECT_TRUE(view->acceptsDrops());
    EXPECT_EQ(rows(*view).size(), 2u);

    // A model that failed to load takes no drop: refused, not swallowed.
    generator->setLoaded(false);
    EXPECT_FALSE(view->acceptsDrops());
    EXPECT_FALSE(view->dropAction({ image("d.png") }));
    EXPECT_TRUE(view->waitingURLs().isEmpty());
}

TEST_F(ContentViewTest, AfterAFailedLoadAnyLaterLoadTakesTheWaitingFilesAndShowsTheLoadedLook)
{
    OpenedURLs& shared = OpenedURLs::instance();
    const QUrl atLaunch = image("launch.png"), later = image("later.png"), third = image("third.png");
    // A file already pending at launch, before any window exists.
    shared.pendingURLs = { atLaunch };
    auto view = std::make_unique<ContentView>();
    generator->loadSucceeds = false;
    view->appeared();
    ASSERT_TRUE(waitUntil([&] { return generator->loadStateKind() == AltTextGenerator::LoadStateKind::error; }));
    EXPECT_EQ(view->loadingText(), QStringLiteral("Failed to load model: stand-in"));
    EXPECT_TRUE(view->showLoadingText());
    // Handed over while no model is loaded: kept, with the others.
    handOver({ later });
    handOver({ third });
    // Handed-over files stay in the shared list, in arrival order, while no model is loaded.
    EXPECT_EQ(shared.pendingURLs, (QList<QUrl> { atLaunch, later, third }));
    EXPECT_TRUE(rows(*view).empty());

    // The user picks a mode that is installed.
    generator->loadSucceeds = true;
    generator->reloadsOnCheck = true;
    // Changing the mode makes the engine recheck; with reloadsOnCheck set it then loads, and the
    // view takes every pending file.
    Settings::setValue(keys::selectedModelMode, QStringLiteral("Lite"));
    ASSERT_TRUE(waitUntil([&] { return idle(*view) && rows(*view).size() == 3; }));
    EXPECT_TRUE(view->isFadedIn());
    EXPECT_FALSE(view->showLoadingText());
    EXPECT_TRUE(shared.pendingURLs.isEmpty());
    // Rows follow the pending order: the launch file first, the last handed-over file third.
    EXPECT_EQ(rows(*view)[0].originalURL, atLaunch);
    EXPECT_EQ(rows(*view)[2].originalURL, third);
    for (const ProcessedImage& row : rows(*view))
        EXPECT_FALSE(row.errorMessage);

    // A later switch to a missing folder: the list says so once no batch runs, and a file handed
    // over meanwhile waits for the next load.
    generator->loadSucceeds = false;
    // This failure comes after rows exist, so it is reported in the status line, not as loading
    // text.
    Settings::setValue(keys::selectedModelMode, QStringLiteral("Power"));
    ASSERT_TRUE(waitUntil([&] { return generator->loadStateKind() == AltTextGenerator::LoadStateKind::error; }));
    EXPECT_TRUE(view->isStatusLineShown());
    EXPECT_EQ(view->statusLine(), QStringLiteral("Failed to load model"));
    const QUrl waiting = image("waiting.png");
    handOver({ waiting });
    // Only the newly handed-over file waits; the earlier ones were taken by the previous load.
    EXPECT_EQ(shared.pendingURLs, QList<QUrl> { waiting });
    generator->loadSucceeds = true;
    Settings::setValue(keys::selectedModelMode, QStringLiteral("Lite"));
    ASSERT_TRUE(waitUntil([&] { return idle(*view) && rows(*view).size() == 4; }));
    EXPECT_EQ(rows(*view)[3].originalURL, waiting);
    EXPECT_FALSE(view->isStatusLineShown());
}

TEST_F(ContentViewTest, DropQueuesTheImagesInOrderAndSkipsOtherFiles)
{
    auto view = loadedView();
    const QUrl first = image("first.png", 30, 30, Qt::red);
    const QUrl third = image("third.png", 40, 20, Qt::green);
    // dropAction returns true here and again for the drop below that holds no image, so its result
    // does not depend on what the files are. The non-image and the remote URL are skipped.
    EXPECT_TRUE(view->dropAction(
        { first, notAnImage("second.png"), QUrl(QStringLiteral("https://example.com/x.png")), third }));
    ASSERT_TRUE(waitUntil([&] { return rows(*view).size() == 2 && idle(*view); }));
    EXPECT_EQ(rows(*view)[0].originalURL, first);
    EXPECT_EQ(rows(*view)[1].originalURL, third);

    // A drop of files that all fail starts nothing.
    EXPECT_TRUE(view->dropAction({ notAnImage("a.txt") }));
    // Lets any queued intake step run first, so idle is not true only because intake has not yet
    // begun.
    QCoreApplication::processEvents();
    ASSERT_TRUE(waitUntil([&] { return idle(*view); }));
    EXPECT_EQ(rows(*view).size(), 2u);
    // Still one recheck: the drop of a non-image began no batch.
    EXPECT_EQ(generator->reloadChecks, 1);
}

TEST_F(ContentViewTest, FilesForwardedBeforeTheLoadWaitAndAreTakenByTheStartUp)
{
    OpenedURLs& shared = OpenedURLs::instance();
    auto view = std::make_unique<ContentView>();
    generator->loadDelayMs = 50;
    view->appeared();
    // appeared() records in the shared state that the main window is visible.
    EXPECT_TRUE(shared.isMainWindowVisible);
    const QUrl a = image("a.png"), b = image("b.png");
    handOver({ a });
    handOver({ b });
    // An empty post must leave the pending list unchanged.
    shared.post({});
    EXPECT_EQ(shared.pendingURLs, (QList<QUrl> { a, b }));

    ASSERT_TRUE(waitUntil([&] { return view->isFadedIn(); }));
    EXPECT_FALSE(view->showLoadingText());
    EXPECT_FALSE(view->showWelcomeText());
    // Once the load finished, the start-up took both pending files and emptied the list.
    EXPECT_TRUE(shared.pendingURLs.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return idle(*view) && rows(*view).size() == 2; }));
    EXPECT_EQ(rows(*view)[0].originalURL, a);
    EXPECT_EQ(rows(*view)[1].originalURL, b);
    // The welcome text comes back after the batch, even though rows now exist.
    ASSERT_TRUE(waitUntil([&] { return view->showWelcomeText(); }));

    // Once loaded, files handed over are processed at once and wait no longer; others stay.
    shared.pendingURLs = { a };
    handOver({ b });
    ASSERT_TRUE(waitUntil([&] { return idle(*view) && rows(*view).size() == 3; }));
    EXPECT_EQ(shared.pendingURLs, QList<QUrl> { a });
    view->disappeared();
    EXPECT_FALSE(shared.isMainWindowVisible);

    // Coming on screen again with the model loaded runs the start-up steps at once.
    view->appeared();
    EXPECT_TRUE(shared.pendingURLs.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return idle(*view) && rows(*view).size() == 4; }));
    EXPECT_EQ(rows(*view)[3].originalURL, a);
}

TEST_F(ContentViewTest, FailedLoadKeepsTheLoadingLookAndThePendingFiles)
{
    OpenedURLs& shared = OpenedURLs::instance();
    shared.pendingURLs = { image("a.png") };
    auto view = std::make_unique<ContentView>();
    generator->loadSucceeds = false;
    generator->loadDelayMs = 20;
    // Calls the start-up directly without appeared(); the loading text reads "Loading..." at once.
    view->runStartupTask();
    EXPECT_EQ(view->loadingText(), QStringLiteral("Loading..."));
    ASSERT_TRUE(waitUntil([&] { return generator->loadStateKind() == AltTextGenerator::LoadStateKind::error; }));
    // Lets the view handle the engine's error signal before its state is read.
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->isModelLoaded());
    EXPECT_FALSE(view->isFadedIn());
    EXPECT_TRUE(view->showLoadingText());
    // In place of "Loading...", the engine's failure text: a load that failed does not read as one still running.
    EXPECT_EQ(view->loadingText(), QStringLiteral("Failed to load model: stand-in"));
    EXPECT_EQ(shared.pendingURLs.size(), 1);
    EXPECT_TRUE(view->isWelcomeState());
    // The file dialog is not offered either.
    bool asked = false;
    QObject::connect(view.get(), &ContentView::filePickerRequested, [&] { asked = true; });
    view->openFilePicker();
    EXPECT_FALSE(asked);
}

TEST_F(ContentViewTest, ModelModeChangeAsksTheEngineToRecheck)
{
    auto view = loadedView();
    Settings::setValue(keys::selectedModelMode, QStringLiteral("Power")); // the value it already had
    // A change to the description length is not a change of model, so no recheck follows.
    Settings::setValue(keys::descriptionLength, QStringLiteral("Comprehensive"));
    EXPECT_EQ(generator->reloadChecks, 0);
    Settings::setValue(keys::selectedModelMode, QStringLiteral("Lite"));
    // The recheck happens inside setValue, so no waiting is needed before counting it.
    EXPECT_EQ(generator->reloadChecks, 1);
    EXPECT_TRUE(view->isWelcomeState());
}

TEST_F(ContentViewTest, DescribingAgainUsesTheFileOrElseTheThumbnail)
{
    auto view = loadedView();
    const QUrl file = image("again.png", 120, 80);
    view->processURLs({ file });
    ASSERT_TRUE(waitUntil([&] { return idle(*view); }));
    // Copying, renaming and a longer length are turned on only after the first pass, so only
    // describing again copies and renames.
    Settings::setValue(keys::copyDescriptionToClipboard, true);
    Settings::setValue(keys::enableSmartFileRenaming, true);
    Settings::setValue(keys::descriptionLength, QStringLiteral("Comprehensive"));
    const QUrl renamedTo = QUrl::fromLocalFile(directory.filePath(QStringLiteral("new-name.png")));
    generator->rename = [&](const QUrl& url, const QString&) {
        return QFile::rename(url.toLocalFile(), renamedTo.toLocalFile()) ? std::optional(renamedTo) : std::nullopt;
    };
    generator->replies = { { QStringLiteral("Again"), 50, {} } };

    const ProcessedImage before = rows(*view)[0];
    view->regenerateDescription(before);
    // The regenerating mark and the row's progress flag are both set before the event loop runs
    // again.
    EXPECT_EQ(view->regeneratingId(), before.id);
    EXPECT_TRUE(rows(*view)[0].isProcessing);
    ASSERT_TRUE(waitUntil([&] { return !view->regeneratingId(); }));
    // Describing again passes temperature 0.7 and sends the full 120 by 80 file, not the
    // thumbnail.
    EXPECT_EQ(generator->temperatures.back(), std::optional(0.7f));
    EXPECT_EQ(generator->imageSizes.back(), QSize(120, 80));
    EXPECT_EQ(generator->descriptionLengths.back(), QStringLiteral("Comprehensive"));
    const ProcessedImage after = rows(*view)[0];
    EXPECT_EQ(after.description, QStringLiteral("Again"));
    EXPECT_NE(after.id, before.id);
    EXPECT_EQ(after.renamedFilename, QStringLiteral("new-name.png"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Again"));
    EXPECT_EQ(view->justCopiedId(), after.id);

    // The file is gone: the thumbnail is described, and the row says the file is gone.
    ASSERT_TRUE(QFile::remove(renamedTo.toLocalFile()));
    generator->replies = { { QStringLiteral("From the thumbnail"), 0, {} } };
    view->regenerateDescription(after);
    ASSERT_TRUE(waitUntil([&] { return !view->regeneratingId(); }));
    // With the file deleted, the 50 by 50 thumbnail is described. No rename happens, so the row
    // keeps its id and renameCalls stays at one.
    EXPECT_EQ(generator->imageSizes.back(), QSize(50, 50));
    EXPECT_EQ(rows(*view)[0].id, after.id);
    EXPECT_EQ(rows(*view)[0].description, QStringLiteral("From the thumbnail"));
    EXPECT_EQ(rows(*view)[0].errorMessage, QStringLiteral("The file is no longer there"));
    EXPECT_EQ(generator->renameCalls.size(), 1u);
}

TEST_F(ContentViewTest, DescribingAgainThatFailsKeepsTheDescriptionAndTheNameAndSaysWhy)
{
    auto view = loadedView();
    Settings::setValue(keys::enableSmartFileRenaming, true);
    const QUrl renamedTo = QUrl::fromLocalFile(directory.filePath(QStringLiteral("a-red-square.png")));
    generator->rename = [&](const QUrl& url, const QString&) {
        return QFile::rename(url.toLocalFile(), renamedTo.toLocalFile()) ? std::optional(renamedTo) : std::nullopt;
    };
    generator->replies = { { QStringLiteral("A red square."), 0, {} } };
    view->processURLs({ image("IMG_0002.png") });
    ASSERT_TRUE(waitUntil([&] { return idle(*view) && rows(*view)[0].renamedFilename; }));
    // Copying is turned on only after the first pass, so the untouched clipboard below shows that
    // failures copy nothing.
    Settings::setValue(keys::copyDescriptionToClipboard, true);
    const QByteArray bytes = contents(renamedTo);

    // Both kinds of failure: one with a given text, and one without, which falls back to the
    // generic message.
    for (const StandInGenerator::Reply& reply :
        { StandInGenerator::Reply { QString(), 0, QStringLiteral("Model not loaded") },
            StandInGenerator::Reply { QString(), 0, std::nullopt } }) {
        generator->replies = { reply };
        view->regenerateDescription(rows(*view)[0]);
        ASSERT_TRUE(waitUntil([&] { return !view->regeneratingId(); }));
        const ProcessedImage& row = rows(*view)[0];
        EXPECT_EQ(row.description, QStringLiteral("A red square."));
        EXPECT_EQ(row.originalURL, renamedTo);
        EXPECT_EQ(row.renamedFilename, QStringLiteral("a-red-square.png"));
        EXPECT_EQ(row.errorMessage, reply.failure.value_or(QStringLiteral("Failed to generate description")));
        EXPECT_FALSE(row.isProcessing);
        EXPECT_EQ(generator->renameCalls.size(), 1u);
        EXPECT_EQ(contents(renamedTo), bytes);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
    }
    // The list still offers the row's buttons: it has a description.
    const QModelIndex shown = view->processedImages()->index(0);
    // The list row still shows the old description, so its buttons stay offered.
    EXPECT_EQ(shown.data(ProcessedImageList::DescriptionRole).toString(), QStringLiteral("A red square."));

    // A later success clears the failure.
    generator->replies = { { QStringLiteral("A red square again."), 0, {} } };
    view->regenerateDescription(rows(*view)[0]);
    ASSERT_TRUE(waitUntil([&] { return !view->regeneratingId(); }));
    EXPECT_EQ(rows(*view)[0].description, QStringLiteral("A red square again."));
    EXPECT_FALSE(rows(*view)[0].errorMessage);
}

TEST_F(ContentViewTest, ThumbnailOfARowWithoutAFileOpensAPreviewThatIsRemovedLater)
{
    auto view = loadedView();
    QImage thumbnail(50, 50, QImage::Format_ARGB32);
    thumbnail.fill(Qt::yellow);
    // The same thumbnail is opened twice and must get two different preview files.
    view->openFullSize(thumbnail, std::nullopt);
    view->openFullSize(thumbnail, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return recorder.opened.size() == 2; }));
    const QString path = recorder.opened[0].toLocalFile();
    EXPECT_NE(path, recorder.opened[1].toLocalFile());
    // Previews are written straight into the system temp folder, each named by an upper-case UUID
    // with a .png suffix.
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    static const QRegularExpression name(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.png$"));
    EXPECT_TRUE(name.match(QFileInfo(path).fileName()).hasMatch()) << path.toStdString();
    // The recorder decoded the preview when it was opened, so its pixels can still be checked
    // after the file is removed.
    EXPECT_EQ(recorder.images[0].pixelColor(25, 25), QColor(Qt::yellow));
    // The preview file is deleted some time after it was opened.
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(path); }));

    // A row with a file opens the file itself.
    const QUrl file = image("full.png");
    view->openFullSize(thumbnail, file);
    // A row with a file opens that file during the call, with no wait and no preview written.
    EXPECT_EQ(recorder.opened.back(), file);
}

TEST_F(ContentViewTest, ASecondCopyIsUnmarkedByTheFirstCopysTimer)
{
    auto view = loadedView();
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    view->copyToClipboard(QStringLiteral("text A"), a);
    EXPECT_EQ(view->justCopiedId(), a);
    // Timers that are overdue together still fire in the order they were due, so these steps
    // keep their order however late a loaded machine runs them.
    std::optional<bool> markedBeforeTheSecondCopysSecond;
    // Timeline: a is copied at 0 ms, b at 500 ms, and the check runs at 1250 ms. That is past a's
    // one-second mark at 1000 ms and before b's at 1500 ms, so the mark must already be gone.
    QTimer::singleShot(500, view.get(), [&] {
        view->copyToClipboard(QString(), b);
        // Empty text is still copied, replacing the clipboard contents.
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
        EXPECT_EQ(view->justCopiedId(), b);
        // Due after the first copy's second has passed, before the second copy's has.
        QTimer::singleShot(
            750, view.get(), [&] { markedBeforeTheSecondCopysSecond = view->justCopiedId().has_value(); });
    });
    ASSERT_TRUE(waitUntil([&] { return markedBeforeTheSecondCopysSecond.has_value(); }));
    EXPECT_FALSE(*markedBeforeTheSecondCopysSecond);
}

TEST_F(ContentViewTest, HoverMarksFollowThePointerAndTheBatch)
{
    auto view = loadedView();
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Hover handlers take the id as text and keep it as a QUuid.
    view->goForwardButtonHovered(id, true);
    EXPECT_EQ(view->hoveredGoForwardButtonId(), QUuid::fromString(id));
    view->goForwardButtonHovered(id, false);
    EXPECT_FALSE(view->hoveredGoForwardButtonId());
    view->copyButtonHovered(id, true);
    EXPECT_EQ(view->hoveredCopyButtonId(), QUuid::fromString(id));

    generator->defaultDelayMs = 100;
    view->processURLs({ image("a.png") });
    ASSERT_TRUE(waitUntil([&] { return view->isProcessingQueue(); }));
    // While a batch runs, hovering the forward button sets no mark.
    view->goForwardButtonHovered(id, true);
    EXPECT_FALSE(view->hoveredGoForwardButtonId());
    ASSERT_TRUE(waitUntil([&] { return idle(*view); }));
}

} // namespace
} // namespace glintra

#include "ContentViewTest.moc"
