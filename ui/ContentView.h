#pragma once

#include "common/Image.h"
#include "description/AltTextGenerator.h"
#include "ui/ProcessedImageList.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QUuid>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <deque>
#include <functional>
#include <optional>

namespace glintra {

// The state of one main window and the work behind it: its own description engine,
// the intake of images, the batch that describes them one by one, the rows and the
// row actions. QML draws this state and forwards the user's actions.
class ContentView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(glintra::AltTextGenerator* generator READ generator CONSTANT)
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY isModelLoadedChanged)
    Q_PROPERTY(bool isDragOver READ isDragOver WRITE setIsDragOver NOTIFY isDragOverChanged)
    Q_PROPERTY(QString hoveredCopyButtonId READ hoveredCopyButtonIdText NOTIFY hoverChanged)
    Q_PROPERTY(QString hoveredGoForwardButtonId READ hoveredGoForwardButtonIdText NOTIFY hoverChanged)
    Q_PROPERTY(QString justCopiedId READ justCopiedIdText NOTIFY justCopiedIdChanged)
    Q_PROPERTY(QString regeneratingId READ regeneratingIdText NOTIFY regeneratingIdChanged)
    Q_PROPERTY(bool isFadedIn READ isFadedIn NOTIFY startupFlagsChanged)
    Q_PROPERTY(bool showLoadingText READ showLoadingText NOTIFY startupFlagsChanged)
    Q_PROPERTY(bool showWelcomeText READ showWelcomeText NOTIFY startupFlagsChanged)
    Q_PROPERTY(glintra::ProcessedImageList* processedImages READ processedImages CONSTANT)
    Q_PROPERTY(qint64 currentlyProcessing READ currentlyProcessing NOTIFY batchChanged)
    Q_PROPERTY(qint64 totalToProcess READ totalToProcess NOTIFY batchChanged)
    Q_PROPERTY(bool isProcessingQueue READ isProcessingQueue NOTIFY batchChanged)
    Q_PROPERTY(bool isWelcomeState READ isWelcomeState NOTIFY isWelcomeStateChanged)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY batchChanged)
    Q_PROPERTY(bool isStatusLineShown READ isStatusLineShown NOTIFY batchChanged)

public:
    // One image waiting to be described and the file it came from, if any.
    struct QueueEntry {
        Image image;
        std::optional<QUrl> url;
    };

    // Every window makes its own engine; tests put a stand-in in its place.
    using GeneratorFactory = std::function<AltTextGenerator*()>;
    static void setGeneratorFactory(GeneratorFactory factory);

    explicit ContentView(QObject* parent = nullptr);
    ~ContentView() override;

    AltTextGenerator* generator() const { return generator_; }
    bool isModelLoaded() const;

    bool isDragOver() const { return isDragOver_; }
    void setIsDragOver(bool value);
    std::optional<QUuid> hoveredCopyButtonId() const { return hoveredCopyButtonId_; }
    std::optional<QUuid> hoveredGoForwardButtonId() const { return hoveredGoForwardButtonId_; }
    std::optional<QUuid> justCopiedId() const { return justCopiedId_; }
    std::optional<QUuid> regeneratingId() const { return regeneratingId_; }

    // The window's bound settings, read at the moment of use.
    bool copyDescriptionToClipboard() const;
    bool enableImageCompression() const;
    bool enableImageResize() const;

    bool isFadedIn() const { return isFadedIn_; }
    bool showLoadingText() const { return showLoadingText_; }
    bool showWelcomeText() const { return showWelcomeText_; }

    ProcessedImageList* processedImages() const { return processedImages_; }
    std::deque<QueueEntry>& processingQueue() { return processingQueue_; }
    qint64 currentlyProcessing() const { return currentlyProcessing_; }
    qint64 totalToProcess() const { return totalToProcess_; }
    bool isProcessingQueue() const { return isProcessingQueue_; }
    bool isWelcomeState() const { return isWelcomeState_; }
    QString statusLine() const;
    bool isStatusLineShown() const { return totalToProcess_ >= 1 && currentlyProcessing_ >= 1; }

    // The content came on screen / left it.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void disappeared();
    QCoro::Task<> runStartupTask();

    // Intake.
    Q_INVOKABLE bool dropAction(const QList<QUrl>& urls);
    void handleDrop(const QList<QUrl>& urls);
    Q_INVOKABLE void openFilePicker();
    Q_INVOKABLE void handleFilePickerResult(bool accepted, const QList<QUrl>& urls);
    void handleReceivedURLs(const QVariantMap& userInfo);
    void processURLs(const QList<QUrl>& urls);

    // The batch.
    QCoro::Task<> processQueue();
    void resizeIfEnabled(const QUrl& url);
    std::optional<OptimizationInfo> compressIfEnabled(const QUrl& url);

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
    void hoverChanged();
    void justCopiedIdChanged();
    void regeneratingIdChanged();
    void startupFlagsChanged();
    void batchChanged();
    void isWelcomeStateChanged();
    // Asks the view to show the non-blocking file dialog.
    void filePickerRequested();

private:
    QCoro::Task<> dropTask(QList<QUrl> urls);
    QCoro::Task<> urlTask(QList<QUrl> urls);
    QCoro::Task<> startIfIdle();
    QCoro::Task<> regenerateTask(ProcessedImage row);
    QCoro::Task<> handleModelModeChange();
    // Opens each file on the main thread and queues those that open as images.
    void queueFiles(const QList<QUrl>& urls);
    void setBatch(bool running, qint64 current, qint64 total);
    void setJustCopiedId(std::optional<QUuid> id);
    void setRegeneratingId(std::optional<QUuid> id);
    const ProcessedImage* rowById(const QString& rowId) const;

    QString hoveredCopyButtonIdText() const { return idText(hoveredCopyButtonId_); }
    QString hoveredGoForwardButtonIdText() const { return idText(hoveredGoForwardButtonId_); }
    QString justCopiedIdText() const { return idText(justCopiedId_); }
    QString regeneratingIdText() const { return idText(regeneratingId_); }
    static QString idText(const std::optional<QUuid>& id);

    AltTextGenerator* generator_ = nullptr;
    bool isDragOver_ = false;
    std::optional<QUuid> hoveredCopyButtonId_;
    std::optional<QUuid> hoveredGoForwardButtonId_;
    std::optional<QUuid> justCopiedId_;
    std::optional<QUuid> regeneratingId_;
    QString selectedModelMode_;
    bool isFadedIn_ = false;
    bool showLoadingText_ = true;
    bool showWelcomeText_ = false;
    ProcessedImageList* processedImages_ = nullptr;
    std::deque<QueueEntry> processingQueue_;
    qint64 currentlyProcessing_ = 0;
    qint64 totalToProcess_ = 0;
    bool isProcessingQueue_ = false;
    bool isWelcomeState_ = true;
};

} // namespace glintra
