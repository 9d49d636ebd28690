#pragma once

#include "common/Image.h"
#include "common/ImageFormat.h"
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
    virtual QCoro::Task<QString> generateDescription(Image image, std::optional<float> temperature) = 0;
    // The failure recorded by the last description, if any.
    virtual std::optional<QString> errorMessage() const = 0;
};

// The in-place file rewrites. Called on a worker thread; the rewrites throw on failure.
class ImageOptimizer {
public:
    virtual ~ImageOptimizer() = default;
    virtual std::pair<double, double> maxDimensions() const = 0;
    virtual void resizeImage(const QUrl& url, double maxWidth, double maxHeight) const = 0;
    virtual std::optional<ImageFormat> format(const QUrl& url) const = 0;
    virtual double quality(ImageFormat format) const = 0;
    virtual std::pair<qint64, qint64> compressImage(const QUrl& url, ImageFormat format, double quality) const = 0;
};

// Renames a file after its description when the user wants it. Called on a worker thread.
class FileRenamer {
public:
    virtual ~FileRenamer() = default;
    virtual std::optional<QUrl> renameFileIfEnabled(const QUrl& url, const QString& description) const = 0;
};

// The work behind one main window's images: the intake's opening of files, the batch that
// takes the queue one image at a time (thumbnail, description, resize, compression, rename,
// copy) and describing a row again. State changes happen on the main thread; every file is
// opened, decoded, rewritten and renamed on a worker thread, awaited without blocking.
class ImagePipeline : public QObject {
    Q_OBJECT

public:
    // One image waiting to be described and the file it came from, if any.
    struct QueueEntry {
        Image image;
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

    // Opens the files one after another and queues those that open as images, then starts a
    // batch unless one runs. Together: all at once after the last file (a drop); otherwise
    // each as soon as it opens.
    enum class Appending { together, oneByOne };
    QCoro::Task<> takeFiles(QList<QUrl> urls, Appending appending);

    QCoro::Task<> processQueue();
    QCoro::Task<> resizeIfEnabled(QUrl url);
    QCoro::Task<std::optional<OptimizationInfo>> compressIfEnabled(QUrl url);

    QCoro::Task<> regenerateDescription(ProcessedImage row);

Q_SIGNALS:
    void batchChanged();
    void isWelcomeStateChanged();
    void regeneratingIdChanged();
    void isTakingFilesChanged();

private:
    QCoro::Task<> startIfIdle();
    // One pass of the batch: the entry's row from thumbnail to copy.
    QCoro::Task<> processEntry(QueueEntry entry);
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
