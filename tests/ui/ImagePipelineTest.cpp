// The per-image core driven through its interfaces, without a window: which steps run, in
// which order, and that the file steps leave the main thread free.
#include "ui/ImagePipeline.h"
#include "common/Settings.h"
#include "tests/support/TestEnvironment.h"
#include "ui/ProcessedImageList.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace glintra {
namespace {

using test::waitUntil;

// Everything the pipeline asked for, with the thread it was asked on.
struct Journal {
    // Guards both fields, because the pipeline calls the recording parts from worker threads while
    // the test reads the journal from the main thread.
    QMutex mutex;
    QStringList steps;
    // Sticky: once any step is recorded on the application's own thread it stays true, so one slip
    // anywhere in a batch fails the check.
    bool anyOnMainThread = false;

    void record(const QString& step)
    {
        QMutexLocker lock(&mutex);
        steps.append(step);
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) anyOnMainThread = true;
    }
};

// Answers every description with the same fixed text, and its load and wait steps finish at once.
class RecordingEngine : public DescriptionEngine {
public:
    explicit RecordingEngine(QString answer)
        : answer_(std::move(answer))
    {
    }
    QCoro::Task<> reloadModelIfModeChanged() override { co_return; }
    QCoro::Task<> untilFree() override { co_return; }
    QCoro::Task<DescriptionResult> generateDescription(Image, std::optional<float>, QString) override
    {
        // The timer makes the answer arrive through the event loop rather than straight away, as a
        // real engine's would.
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        co_return DescriptionResult::described(answer_);
    }

private:
    QString answer_;
};

// Records each resize and compression in the shared journal; `whileCompressing` lets a test act in
// the middle of a compression.
class RecordingOptimizer : public ImageOptimizer {
public:
    // `scaledSize`: the size a resize leaves the file at; none for a file within the limits.
    RecordingOptimizer(
        std::shared_ptr<Journal> journal, std::function<void()> whileCompressing, std::optional<qint64> scaledSize)
        : journal_(std::move(journal))
        , whileCompressing_(std::move(whileCompressing))
        , scaledSize_(scaledSize)
    {
    }
    // The 40 x 30 test images are well within these limits.
    std::pair<double, double> maxDimensions() const override { return { 2000, 2000 }; }
    bool resizeImage(const QUrl& url, double, double, std::optional<double> compressionQuality) const override
    {
        // The journal entry shows whether a compression quality came with the resize: "resize at
        // 0.8" when it did, plain "resize" when it did not.
        journal_->record(
            compressionQuality ? QStringLiteral("resize at %1").arg(*compressionQuality) : QStringLiteral("resize"));
        // Without `scaledSize` the resize reports that nothing was written and leaves the file
        // alone; with it, the file is cut or grown to that many bytes and the call reports
        // success.
        if (!scaledSize_) return false;
        QFile(url.toLocalFile()).resize(*scaledSize_);
        return true;
    }
    std::optional<ImageFormat> format(const QUrl&) const override { return ImageFormat::jpeg; }
    double quality(ImageFormat) const override { return 0.8; }
    // The tests expect the row to hold the file's measured size and 1000, so the 2000 here never
    // reaches the row.
    std::pair<qint64, qint64> compressImage(const QUrl&, ImageFormat, double) const override
    {
        journal_->record(QStringLiteral("compress"));
        // Runs on whatever thread calls the compression, which is what the main-thread and
        // changed-preference tests rely on.
        if (whileCompressing_) whileCompressing_();
        return { 2000, 1000 };
    }

private:
    std::shared_ptr<Journal> journal_;
    std::function<void()> whileCompressing_;
    std::optional<qint64> scaledSize_;
};

class RecordingRenamer : public FileRenamer {
public:
    explicit RecordingRenamer(std::shared_ptr<Journal> journal)
        : journal_(std::move(journal))
    {
    }
    // Never fails, so with renaming on every row is expected to carry the name with ".renamed.jpg"
    // appended.
    std::optional<QUrl> renameFile(const QUrl& url, const QString&) const override
    {
        journal_->record(QStringLiteral("rename"));
        return QUrl::fromLocalFile(url.toLocalFile() + QStringLiteral(".renamed.jpg"));
    }

private:
    std::shared_ptr<Journal> journal_;
};

class ImagePipelineTest : public ::testing::Test {
protected:
    // Each test starts from the default preferences, where resizing, compression, renaming and
    // copying are all off, as SwitchedOffStepsAreNotAskedFor checks.
    void SetUp() override { test::resetSettings(); }

    // Both recording parts share one journal, so the steps from the optimizer and the renamer end
    // up in one list in the order they ran.
    std::unique_ptr<ImagePipeline> pipeline(
        std::function<void()> whileCompressing = {}, std::optional<qint64> scaledSize = std::nullopt)
    {
        ImagePipeline::Parts parts;
        // Passed as a raw pointer; each test's pipeline is a local and is destroyed before the
        // fixture's engine.
        parts.engine = &engine;
        parts.optimizer = std::make_shared<RecordingOptimizer>(journal, std::move(whileCompressing), scaledSize);
        parts.renamer = std::make_shared<RecordingRenamer>(journal);
        // Copying only appends the text, so the test can count how many copies were made.
        parts.copyToClipboard = [this](const QString& text, const QUuid&) { copied.append(text); };
        return std::make_unique<ImagePipeline>(std::move(parts), &rows);
    }

    // A file waiting for its turn.
    ImagePipeline::QueueEntry entry(const QString& name)
    {
        // Saved as PNG under a .jpg name; the optimizer says JPEG whatever the file holds.
        QImage pixels(40, 30, QImage::Format_RGB32);
        pixels.fill(Qt::darkCyan);
        const QString path = files.filePath(name);
        EXPECT_TRUE(pixels.save(path, "PNG"));
        return { std::nullopt, QUrl::fromLocalFile(path) };
    }

    QTemporaryDir files;

    // Made anew for each test, so steps never carry over between tests.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    RecordingEngine engine { QStringLiteral("A described picture.") };
    ProcessedImageList rows;
    QStringList copied;
};

TEST_F(ImagePipelineTest, FileStepsRunInOrderOffTheMainThread)
{
    Settings::setEnableImageResize(true);
    Settings::setEnableImageCompression(true);
    Settings::setEnableSmartFileRenaming(true);
    Settings::setCopyDescriptionToClipboard(true);
    auto core = pipeline();
    core->processingQueue().push_back(entry(QStringLiteral("a.jpg")));
    core->processQueue();
    // Processing goes on asynchronously after processQueue returns, so the test waits until the
    // queue reports idle before it reads any results.
    ASSERT_TRUE(waitUntil([&] { return !core->isProcessingQueue(); }));

    // Within the limits the file is not scaled, so the compression follows.
    EXPECT_EQ(journal->steps, (QStringList { "resize at 0.8", "compress", "rename" }));
    // The resize, compression and rename all ran on worker threads.
    EXPECT_FALSE(journal->anyOnMainThread);
    ASSERT_EQ(rows.count(), 1);
    const ProcessedImage& row = rows.at(0);
    EXPECT_EQ(row.description, QStringLiteral("A described picture."));
    EXPECT_EQ(row.optimizationInfo, (OptimizationInfo { QFileInfo(files.filePath("a.jpg")).size(), 1000 }));
    EXPECT_EQ(row.renamedFilename, QStringLiteral("a.jpg.renamed.jpg"));
    // The thumbnail is 50 x 50 even though the source is only 40 x 30.
    EXPECT_EQ(row.thumbnail.size(), QSize(50, 50));
    EXPECT_EQ(copied, QStringList { QStringLiteral("A described picture.") });
}

TEST_F(ImagePipelineTest, AScaledFileIsWrittenOnceAndItsRowComparesWithTheFileAsGiven)
{
    Settings::setEnableImageResize(true);
    Settings::setEnableImageCompression(true);
    // A scaled size of 10 makes the resize succeed and leaves the file at 10 bytes.
    auto core = pipeline({}, 10);
    core->processingQueue().push_back(entry(QStringLiteral("a.jpg")));
    // Read before processing starts, because the resize rewrites the file.
    const qint64 sizeAsGiven = QFileInfo(files.filePath("a.jpg")).size();
    core->processQueue();
    ASSERT_TRUE(waitUntil([&] { return !core->isProcessingQueue(); }));
    // The resize asked for quality 0.8, and once it succeeded no separate compression followed.
    EXPECT_EQ(journal->steps, QStringList { "resize at 0.8" });
    // The row compares the size as given with the 10 bytes left by the resize.
    EXPECT_EQ(rows.at(0).optimizationInfo, (OptimizationInfo { sizeAsGiven, 10 }));

    // Resizing alone asks for no compression quality and records no sizes.
    Settings::setEnableImageCompression(false);
    core->processingQueue().push_back(entry(QStringLiteral("b.jpg")));
    core->processQueue();
    ASSERT_TRUE(waitUntil([&] { return !core->isProcessingQueue(); }));
    EXPECT_EQ(journal->steps, (QStringList { "resize at 0.8", "resize" }));
    // With resizing alone, the row has no optimisation info at all.
    EXPECT_FALSE(rows.at(1).optimizationInfo);
}

TEST_F(ImagePipelineTest, SwitchedOffStepsAreNotAskedFor)
{
    auto core = pipeline();
    core->processingQueue().push_back(entry(QStringLiteral("b.jpg")));
    core->processQueue();
    ASSERT_TRUE(waitUntil([&] { return !core->isProcessingQueue(); }));
    // With every step off by default, neither the optimizer nor the renamer is called.
    EXPECT_TRUE(journal->steps.isEmpty());
    EXPECT_FALSE(rows.at(0).optimizationInfo);
    EXPECT_TRUE(copied.isEmpty());
}

TEST_F(ImagePipelineTest, TheMainThreadRunsWhileAFileIsRewritten)
{
    Settings::setEnableImageCompression(true);
    // Atomic because the compression hook reads it on a worker thread while the timer writes it on
    // the main thread.
    std::atomic<int> ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    // A slow encode that ends once the main thread has ticked on meanwhile. Held on the main
    // thread, it would see no tick and give up after its limit.
    std::atomic<bool> ticksWhileCompressing = false;
    // Waits for ten more ticks, about 100 ms at 10 ms each, or gives up after 30 s; ticks only
    // come if the main thread's event loop keeps running.
    auto core = pipeline([&] {
        const int atStart = ticks;
        const QDeadlineTimer limit(30000);
        while (ticks - atStart < 10 && !limit.hasExpired())
            QThread::msleep(5);
        ticksWhileCompressing = ticks - atStart >= 10;
    });
    core->processingQueue().push_back(entry(QStringLiteral("c.jpg")));
    core->processQueue();
    ASSERT_TRUE(waitUntil([&] { return !core->isProcessingQueue(); }));
    // Only compression is on, so the resize and rename are never asked for.
    EXPECT_EQ(journal->steps, QStringList { "compress" });
    EXPECT_TRUE(ticksWhileCompressing);
}

TEST_F(ImagePipelineTest, ABatchKeepsThePreferencesItStartedWith)
{
    Settings::setEnableImageCompression(true);
    Settings::setEnableSmartFileRenaming(true);
    Settings::setQuality(ImageFormat::jpeg, 0.8);
    // Changed while the first image is compressed: the batch goes on as it began.
    auto core = pipeline([] {
        Settings::setEnableImageCompression(false);
        Settings::setEnableSmartFileRenaming(false);
        Settings::setCopyDescriptionToClipboard(true);
    });
    core->processingQueue().push_back(entry(QStringLiteral("a.jpg")));
    core->processingQueue().push_back(entry(QStringLiteral("b.jpg")));
    core->processQueue();
    ASSERT_TRUE(waitUntil([&] { return !core->isProcessingQueue(); }));
    // Both images were compressed and renamed even though both preferences were off before the
    // second image began.
    EXPECT_EQ(journal->steps, (QStringList { "compress", "rename", "compress", "rename" }));
    // Copying was off when the batch started, so turning it on midway copies nothing.
    EXPECT_TRUE(copied.isEmpty());

    // The next batch reads them afresh.
    core->processingQueue().push_back(entry(QStringLiteral("c.jpg")));
    core->processQueue();
    ASSERT_TRUE(waitUntil([&] { return !core->isProcessingQueue(); }));
    // No new steps, so compression and renaming are now off; the hook lives inside compression, so
    // it does not run again either.
    EXPECT_EQ(journal->steps.size(), 4);
    // The new batch read copying as on, so its one description was copied.
    EXPECT_EQ(copied, QStringList { QStringLiteral("A described picture.") });
}

TEST_F(ImagePipelineTest, TakingFilesSkipsNonImagesInSilence)
{
    auto core = pipeline();
    QImage pixels(30, 20, QImage::Format_RGB32);
    pixels.fill(Qt::red);
    const QString directory = QDir::tempPath();
    // QTemporaryFile fills in the XXXXXX; the file is removed when the object goes out of scope.
    QTemporaryFile image(directory + QStringLiteral("/pipeline-XXXXXX.png"));
    ASSERT_TRUE(image.open());
    ASSERT_TRUE(pixels.save(&image, "PNG"));
    // Flushed so the PNG bytes are on disk before the pipeline opens the file by its path.
    image.flush();
    // The text file also ends in .png, so it can only be skipped by its content, not its name.
    QTemporaryFile text(directory + QStringLiteral("/pipeline-XXXXXX.png"));
    ASSERT_TRUE(text.open());
    text.write("not an image");
    text.flush();

    // The non-image comes first, so the test also shows that the image after it is still taken.
    core->takeFiles({ QUrl::fromLocalFile(text.fileName()), QUrl::fromLocalFile(image.fileName()) },
        ImagePipeline::Appending::oneByOne);
    // Opening happens on a worker; the call may still return only after it when the worker is
    // quicker than the main thread (an awaited result that is ready goes on at once), so this
    // asserts the outcome, not the moment.
    ASSERT_TRUE(waitUntil([&] { return !core->isTakingFiles() && !core->isProcessingQueue(); }));
    // One row, with no row for the text file.
    ASSERT_EQ(rows.count(), 1);
    // The stand-in renamer appends to the name of the file it was given.
    EXPECT_TRUE(rows.at(0).originalURL->toLocalFile().startsWith(image.fileName()));
}

} // namespace
} // namespace glintra
