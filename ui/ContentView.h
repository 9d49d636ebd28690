#pragma once

#include "description/AltTextGenerator.h"
#include "ui/ImagePipeline.h"
#include "ui/ProcessedImageList.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QUrl>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace glintra {

// One main window's state as QML binds to it: its own description engine, the start-up,
// the drag and hover marks, the copy mark, and the state of its image pipeline (the batch
// and the rows), which does the work. The intake's guards and the row actions' entry
// points live here; QML draws this state and forwards the user's actions.
class ContentView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY isModelLoadedChanged)
    Q_PROPERTY(bool isDragOver READ isDragOver WRITE setIsDragOver NOTIFY isDragOverChanged)
    Q_PROPERTY(bool acceptsDrops READ acceptsDrops NOTIFY acceptsDropsChanged)
    Q_PROPERTY(QString hoveredCopyButtonId READ hoveredCopyButtonIdText NOTIFY hoveredCopyButtonIdChanged)
    Q_PROPERTY(
        QString hoveredGoForwardButtonId READ hoveredGoForwardButtonIdText NOTIFY hoveredGoForwardButtonIdChanged)
    Q_PROPERTY(QString justCopiedId READ justCopiedIdText NOTIFY justCopiedIdChanged)
    Q_PROPERTY(QString regeneratingId READ regeneratingIdText NOTIFY regeneratingIdChanged)
    Q_PROPERTY(bool isFadedIn READ isFadedIn NOTIFY isFadedInChanged)
    Q_PROPERTY(bool showLoadingText READ showLoadingText NOTIFY showLoadingTextChanged)
    Q_PROPERTY(QString loadingText READ loadingText NOTIFY loadingTextChanged)
    Q_PROPERTY(bool showWelcomeText READ showWelcomeText NOTIFY showWelcomeTextChanged)
    Q_PROPERTY(glintra::ProcessedImageList* processedImages READ processedImages CONSTANT)
    Q_PROPERTY(qint64 currentlyProcessing READ currentlyProcessing NOTIFY batchChanged)
    Q_PROPERTY(qint64 totalToProcess READ totalToProcess NOTIFY batchChanged)
    Q_PROPERTY(bool isProcessingQueue READ isProcessingQueue NOTIFY batchChanged)
    Q_PROPERTY(bool isWelcomeState READ isWelcomeState NOTIFY isWelcomeStateChanged)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY batchChanged)
    Q_PROPERTY(bool isStatusLineShown READ isStatusLineShown NOTIFY batchChanged)

public:
    using QueueEntry = ImagePipeline::QueueEntry;

    // Every window makes its own engine; tests put a stand-in in its place.
    using GeneratorFactory = std::function<AltTextGenerator*()>;
    static void setGeneratorFactory(GeneratorFactory factory);
    // Renaming after a description; tests put a stand-in in its place.
    static void setFileRenamer(std::shared_ptr<const FileRenamer> renamer);

    explicit ContentView(QObject* parent = nullptr);
    ~ContentView() override;

    // The window's engine (for benchmarks that follow its load).
    AltTextGenerator* generator() const { return generator_; }
    bool isModelLoaded() const;
    // A drop now would be taken: no batch runs and the model has not failed to load.
    bool acceptsDrops() const;

    bool isDragOver() const { return isDragOver_; }
    void setIsDragOver(bool value);
    std::optional<QUuid> hoveredCopyButtonId() const { return hoveredCopyButtonId_; }
    std::optional<QUuid> hoveredGoForwardButtonId() const { return hoveredGoForwardButtonId_; }
    std::optional<QUuid> justCopiedId() const { return justCopiedId_; }
    std::optional<QUuid> regeneratingId() const { return pipeline_->regeneratingId(); }

    bool isFadedIn() const { return isFadedIn_; }
    bool showLoadingText() const { return showLoadingText_; }
    // "Loading...", or in its place the engine's failure text once the start-up load failed.
    QString loadingText() const;
    bool showWelcomeText() const { return showWelcomeText_; }

    ProcessedImageList* processedImages() const { return processedImages_; }
    std::deque<QueueEntry>& processingQueue() { return pipeline_->processingQueue(); }
    qint64 currentlyProcessing() const { return pipeline_->currentlyProcessing(); }
    qint64 totalToProcess() const { return pipeline_->totalToProcess(); }
    bool isProcessingQueue() const { return pipeline_->isProcessingQueue(); }
    bool isWelcomeState() const { return pipeline_->isWelcomeState(); }
    // Files handed to the intake are still being opened.
    bool isTakingFiles() const { return pipeline_->isTakingFiles(); }
    // The batch's progress; between batches, once the welcome look is gone, that the model
    // failed to load, if it did.
    QString statusLine() const;
    bool isStatusLineShown() const;
    // Files handed in while the model was not loaded, waiting for a load to succeed.
    const QList<QUrl>& waitingURLs() const { return waitingURLs_; }

    // The content came on screen / left it.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void disappeared();
    QCoro::Task<> runStartupTask();

    // Intake.
    Q_INVOKABLE bool dropAction(const QList<QUrl>& urls);
    void handleDrop(const QList<QUrl>& urls);
    Q_INVOKABLE void openFilePicker();
    Q_INVOKABLE void handleFilePickerResult(bool accepted, const QList<QUrl>& urls);
    void handleReceivedURLs(const QList<QUrl>& urls);
    void processURLs(const QList<QUrl>& urls);

    // The batch.
    QCoro::Task<> processQueue() { return pipeline_->processQueue(); }

    // Row actions.
    void openFullSize(const QImage& thumbnail, const std::optional<QUrl>& originalURL);
    void regenerateDescription(const ProcessedImage& row);
    static void removeTemporaryFile(const QString& path);
    void copyToClipboard(const QString& text, const QUuid& id);

    // The rows' buttons, by row id.
    Q_INVOKABLE void openFullSize(const QString& rowId);
    Q_INVOKABLE void regenerateDescription(const QString& rowId);
    Q_INVOKABLE void copyToClipboard(const QString& text, const QString& rowId);
    Q_INVOKABLE void copyButtonHovered(const QString& rowId, bool hovering);
    Q_INVOKABLE void goForwardButtonHovered(const QString& rowId, bool hovering);

Q_SIGNALS:
    void isModelLoadedChanged();
    void isDragOverChanged();
    void acceptsDropsChanged();
    void hoveredCopyButtonIdChanged();
    void hoveredGoForwardButtonIdChanged();
    void justCopiedIdChanged();
    void regeneratingIdChanged();
    void isFadedInChanged();
    void showLoadingTextChanged();
    void loadingTextChanged();
    void showWelcomeTextChanged();
    void batchChanged();
    void isWelcomeStateChanged();
    void isTakingFilesChanged();
    // Asks the view to show the non-blocking file dialog.
    void filePickerRequested();

private:
    QCoro::Task<> handleModelModeChange();
    // Every change of the load state: the loaded look and the waiting files once it has
    // loaded; the failure, or "Loading...", otherwise.
    void followLoadState();
    void showLoadedState();
    // Takes the files now, or keeps them until the model has loaded.
    void takeOrKeep(const QList<QUrl>& urls, ImagePipeline::Appending appending);
    QCoro::Task<> openPreview(QImage thumbnail);
    void setJustCopiedId(std::optional<QUuid> id);
    const ProcessedImage* rowById(const QString& rowId) const;

    QString hoveredCopyButtonIdText() const { return idText(hoveredCopyButtonId_); }
    QString hoveredGoForwardButtonIdText() const { return idText(hoveredGoForwardButtonId_); }
    QString justCopiedIdText() const { return idText(justCopiedId_); }
    QString regeneratingIdText() const { return idText(regeneratingId()); }
    static QString idText(const std::optional<QUuid>& id);

    AltTextGenerator* generator_ = nullptr;
    std::unique_ptr<DescriptionEngine> engine_;
    bool isDragOver_ = false;
    std::optional<QUuid> hoveredCopyButtonId_;
    std::optional<QUuid> hoveredGoForwardButtonId_;
    std::optional<QUuid> justCopiedId_;
    QString selectedModelMode_;
    bool isFadedIn_ = false;
    bool showLoadingText_ = true;
    bool showWelcomeText_ = false;
    ProcessedImageList* processedImages_ = nullptr;
    ImagePipeline* pipeline_ = nullptr;
    QList<QUrl> waitingURLs_;
};

} // namespace glintra
