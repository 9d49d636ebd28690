#pragma once

#include "common/Image.h"
#include "common/ImageFormat.h"
#include "description/DescriptionResult.h"
#include "ui/ProcessedImage.h"

#include "common/WorkerPriority.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace glintra {

class ProcessedImageList;

// Runs file work on Qt's worker pool, on a thread that gives way to the GUI thread.
template <typename Work> auto inBackground(Work work)
{
    return QtConcurrent::run([work = std::move(work)]() mutable {
        lowerWorkerPriority();
        return work();
    });
}

// What the pipeline asks of the window's description engine.
class DescriptionEngine {
public:
    virtual ~DescriptionEngine() = default;
    virtual QCoro::Task<> reloadModelIfModeChanged() = 0;
    // Returns once the engine is neither loading a model nor describing.
    virtual QCoro::Task<> untilFree() = 0;
    virtual QCoro::Task<DescriptionResult> generateDescription(
        Image image, std::optional<float> temperature, QString descriptionLength)
        = 0;
};

// The in-place file rewrites. Called on a worker thread; the rewrites throw on failure.
class ImageOptimizer {
public:
    virtual ~ImageOptimizer() = default;
    virtual std::pair<double, double> maxDimensions() const = 0;
    // Whether it wrote the file; with a compression quality the scaled image is written at it.
    virtual bool resizeImage(
        const QUrl& url, double maxWidth, double maxHeight, std::optional<double> compressionQuality) const = 0;
    virtual std::optional<ImageFormat> format(const QUrl& url) const = 0;
    virtual double quality(ImageFormat format) const = 0;
    virtual std::pair<qint64, qint64> compressImage(const QUrl& url, ImageFormat format, double quality) const = 0;
};

// Renames a file after its description; the caller has decided that renaming is on. Called
// on a worker thread. The new location, or nothing when the file was not moved.
class FileRenamer {
public:
    virtual ~FileRenamer() = default;
    virtual std::optional<QUrl> renameFile(const QUrl& url, const QString& description) const = 0;
};

// The preferences an image's pass works with, read once when its batch (or its describing
// again) starts: a change made meanwhile applies from the next batch.
struct PassPreferences {
    bool resize = false;
    bool compress = false;
    bool rename = false;
    bool copy = false;
    QString descriptionLength;
    std::pair<double, double> maxDimensions;
    std::map<ImageFormat, double> qualities; // of the formats the compressor writes
};

// The work behind one main window's images: the intake's opening of files, the batch that
// takes the queue one image at a time (thumbnail, description, resize, compression, rename,
// copy) and describing a row again. State changes happen on the main thread; every file is
// opened, decoded, rewritten and renamed on a worker thread, awaited without blocking.
// Every step after the intake expects the file to be gone, replaced or unreadable: its row
// then says so, the file is left as it is, and the batch goes on.
class ImagePipeline : public QObject {
    Q_OBJECT

public:
    // One image waiting for its turn. A file is only named here: it is opened and decoded
    // at its turn, so a waiting entry holds no pixels. An entry without a file holds its image.
    struct QueueEntry {
        std::optional<Image> image; // an entry without a file
        std::optional<QUrl> url;
    };

    struct Parts {
        DescriptionEngine* engine = nullptr; // outlives the pipeline's use of it
        std::shared_ptr<const ImageOptimizer> optimizer;
        std::shared_ptr<const FileRenamer> renamer;
        // Puts a description on the clipboard and marks its row as just copied.
        std::function<void(const QString& text, const QUuid& rowId)> copyToClipboard;
    };

    // The rows are the window's; the pipeline appends and replaces them.
    ImagePipeline(Parts parts, ProcessedImageList* rows, QObject* parent = nullptr);
    ~ImagePipeline() override;

    ProcessedImageList* rows() const { return rows_; }
    std::deque<QueueEntry>& processingQueue() { return processingQueue_; }
    qint64 currentlyProcessing() const { return currentlyProcessing_; }
    qint64 totalToProcess() const { return totalToProcess_; }
    bool isProcessingQueue() const { return isProcessingQueue_; }
    bool isWelcomeState() const { return isWelcomeState_; }
    std::optional<QUuid> regeneratingId() const { return regeneratingId_; }
    // Files handed in whose opening has not finished yet.
    bool isTakingFiles() const { return filesBeingTaken_ > 0; }

    // Checks the files one after another and queues those that open as images, then starts a
    // batch unless one runs. Together: all at once after the last file (a drop); otherwise
    // each as soon as it is checked.
    enum class Appending { together, oneByOne };
    QCoro::Task<> takeFiles(QList<QUrl> urls, Appending appending);

    QCoro::Task<> processQueue();
    QCoro::Task<> regenerateDescription(ProcessedImage row);

    // The preferences as they are stored now.
    PassPreferences readPreferences() const;

Q_SIGNALS:
    void batchChanged();
    void isWelcomeStateChanged();
    void regeneratingIdChanged();
    void isTakingFilesChanged();

private:
    QCoro::Task<> startIfIdle();
    // One image's pass, from thumbnail to copy.
    QCoro::Task<> processEntry(QueueEntry entry, PassPreferences preferences, bool copies);
    // Resizes and compresses the file as the preferences say, on a worker.
    QCoro::Task<std::optional<OptimizationInfo>> optimizeFile(QUrl url, const PassPreferences& preferences);
    // Renames the file after the description, on a worker, and gives the row its new name.
    // Rows are never removed, so a row's index stays its own.
    QCoro::Task<> renameRow(int index, QUrl url, QString description);
    void setBatch(bool running, qint64 current, qint64 total);
    void setRegeneratingId(std::optional<QUuid> id);

    Parts parts_;
    ProcessedImageList* rows_;
    std::deque<QueueEntry> processingQueue_;
    qint64 currentlyProcessing_ = 0;
    qint64 totalToProcess_ = 0;
    bool isProcessingQueue_ = false;
    bool isWelcomeState_ = true;
    std::optional<QUuid> regeneratingId_;
    int filesBeingTaken_ = 0;
};

// The application's optimiser and renamer: the image resizer and compressor, and renaming
// after the description as the engine does it.
std::shared_ptr<const ImageOptimizer> fileOptimizer();
std::shared_ptr<const FileRenamer> fileRenamer();

} // namespace glintra
