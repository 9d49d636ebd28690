#include "ui/ContentView.h"

#include "common/Settings.h"
#include "ui/OpenedURLs.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoro/QCoroFuture>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include <coroutine>

namespace glintra {

namespace {

constexpr int welcomeTextDelayMs = 500;
const QString loadFailedText = QStringLiteral("Failed to load model");
constexpr int copiedMarkMs = 1000;
constexpr int previewLifetimeMs = 2000;

// Resumes the awaiting coroutine once, from the event loop, after the sender's next emission of
// the signal. The connection ends at that emission, so a signal emitted twice in a row posts one
// resumption only: a second one would reach a coroutine that has moved on, or whose frame is gone.
// A sender destroyed first takes the posted resumption with it.
template <typename Sender, typename Signal> class NextEmission {
public:
    NextEmission(Sender* sender, Signal signal)
        : sender_(sender)
        , signal_(signal)
    {
    }
    bool await_ready() const noexcept { return sender_.isNull(); }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        QObject::connect(
            sender_.get(), signal_, sender_.get(), [awaiting] { awaiting.resume(); },
            Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    }
    void await_resume() const noexcept { }

private:
    QPointer<Sender> sender_;
    Signal signal_;
};

ContentView::GeneratorFactory& generatorFactory()
{
    static ContentView::GeneratorFactory factory;
    return factory;
}

std::shared_ptr<const FileRenamer>& renamerOverride()
{
    static std::shared_ptr<const FileRenamer> renamer;
    return renamer;
}

// The window's engine as the pipeline sees it.
class GeneratorEngine final : public DescriptionEngine {
public:
    explicit GeneratorEngine(AltTextGenerator* generator)
        : generator_(generator)
    {
    }
    QCoro::Task<> reloadModelIfModeChanged() override { return generator_->reloadModelIfModeChanged(); }
    QCoro::Task<> untilFree() override
    {
        // Nothing of this wrapper is touched after a wait: the window may have gone meanwhile.
        const QPointer<AltTextGenerator> generator(generator_);
        while (generator) {
            if (generator->isProcessing()) {
                NextEmission processingChanged(generator.get(), &AltTextGenerator::isProcessingChanged);
                co_await processingChanged;
            } else if (generator->loadStateKind() == AltTextGenerator::LoadStateKind::loading) {
                NextEmission loadStateChanged(generator.get(), &AltTextGenerator::loadStateChanged);
                co_await loadStateChanged;
            } else {
                break;
            }
        }
    }
    QCoro::Task<DescriptionResult> generateDescription(
        Image image, std::optional<float> temperature, QString descriptionLength) override
    {
        return generator_->generateDescription(std::move(image), temperature, std::move(descriptionLength));
    }

private:
    AltTextGenerator* generator_;
};

// The engine may still be loading or describing when its window goes; it is
// deleted once that work has finished, so no pending work touches a deleted object.
void releaseWhenIdle(AltTextGenerator* generator)
{
    auto busy = [generator] {
        return generator->isProcessing() || generator->loadStateKind() == AltTextGenerator::LoadStateKind::loading;
    };
    generator->setParent(nullptr);
    if (!busy()) {
        generator->deleteLater();
        return;
    }
    auto check = [generator, busy] {
        if (!busy()) generator->deleteLater();
    };
    QObject::connect(generator, &AltTextGenerator::isProcessingChanged, generator, check);
    QObject::connect(generator, &AltTextGenerator::loadStateChanged, generator, check);
}

// Writes the thumbnail as a PNG file under a new name in the temporary folder; nothing on failure.
std::optional<QString> writePreview(const QImage& thumbnail)
{
    const QString path
        = QDir(QDir::tempPath())
              .filePath(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".png"));
    if (thumbnail.isNull()) return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!thumbnail.save(&buffer, "PNG") || png.isEmpty()) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(png) != png.size()) {
        file.remove();
        return std::nullopt;
    }
    return path;
}
} // namespace

void ContentView::setGeneratorFactory(GeneratorFactory factory) { generatorFactory() = std::move(factory); }

void ContentView::setFileRenamer(std::shared_ptr<const FileRenamer> renamer) { renamerOverride() = std::move(renamer); }

ContentView::ContentView(QObject* parent)
    : QObject(parent)
    , generator_(generatorFactory() ? generatorFactory()() : new AltTextGenerator)
    , engine_(std::make_unique<GeneratorEngine>(generator_))
    , selectedModelMode_(Settings::selectedModelMode())
    , processedImages_(new ProcessedImageList(this))
{
    generator_->setParent(this);
    ImagePipeline::Parts parts;
    parts.engine = engine_.get();
    parts.optimizer = fileOptimizer();
    parts.renamer = renamerOverride() ? renamerOverride() : fileRenamer();
    parts.copyToClipboard = [this](const QString& text, const QUuid& id) { copyToClipboard(text, id); };
    pipeline_ = new ImagePipeline(std::move(parts), processedImages_, this);

    connect(pipeline_, &ImagePipeline::batchChanged, this, &ContentView::batchChanged);
    connect(pipeline_, &ImagePipeline::isWelcomeStateChanged, this, &ContentView::isWelcomeStateChanged);
    connect(pipeline_, &ImagePipeline::regeneratingIdChanged, this, &ContentView::regeneratingIdChanged);
    connect(pipeline_, &ImagePipeline::isTakingFilesChanged, this, &ContentView::isTakingFilesChanged);
    connect(generator_, &AltTextGenerator::loadStateChanged, this, &ContentView::followLoadState);
    connect(pipeline_, &ImagePipeline::batchChanged, this, &ContentView::acceptsDropsChanged);
    // The status line shows a failed load only once the welcome look has gone.
    connect(pipeline_, &ImagePipeline::isWelcomeStateChanged, this, &ContentView::batchChanged);
    connect(&OpenedURLs::instance(), &OpenedURLs::receivedURLs, this, &ContentView::handleReceivedURLs);
    connect(&Settings::instance(), &Settings::selectedModelModeChanged, this, [this] {
        const QString mode = Settings::selectedModelMode();
        if (mode == selectedModelMode_) return;
        selectedModelMode_ = mode;
        handleModelModeChange();
    });
}

ContentView::~ContentView()
{
    // The pipeline goes first: nothing of it may reach the engine once the window is gone.
    delete pipeline_;
    releaseWhenIdle(generator_);
}

bool ContentView::isModelLoaded() const
{
    return generator_->loadStateKind() == AltTextGenerator::LoadStateKind::loaded;
}

bool ContentView::acceptsDrops() const
{
    return !isProcessingQueue() && generator_->loadStateKind() != AltTextGenerator::LoadStateKind::error;
}

QString ContentView::loadingText() const
{
    // A failed load would otherwise read as a load that never ends.
    const AltTextGenerator::LoadState& state = generator_->loadState();
    if (state.kind == AltTextGenerator::LoadStateKind::error) return state.error;
    return QStringLiteral("Loading...");
}

void ContentView::setIsDragOver(bool value)
{
    if (isDragOver_ == value) return;
    isDragOver_ = value;
    Q_EMIT isDragOverChanged();
}

bool ContentView::isStatusLineShown() const
{
    const bool inBatch = totalToProcess() >= 1 && currentlyProcessing() >= 1;
    const bool loadFailed = generator_->loadStateKind() == AltTextGenerator::LoadStateKind::error;
    return inBatch || (loadFailed && !isWelcomeState());
}

QString ContentView::statusLine() const
{
    if (!isStatusLineShown()) return QStringLiteral(" ");
    // The whole failure names folders and runs wide; the rows that failed carry it.
    if (currentlyProcessing() < 1) return loadFailedText;
    return QStringLiteral("Processing %1 of %2...").arg(currentlyProcessing()).arg(totalToProcess());
}

QString ContentView::idText(const std::optional<QUuid>& id)
{
    return id ? id->toString(QUuid::WithoutBraces) : QString();
}

// Start-up and model mode

void ContentView::appeared()
{
    OpenedURLs::instance().isMainWindowVisible = true;
    runStartupTask();
}

void ContentView::disappeared() { OpenedURLs::instance().isMainWindowVisible = false; }

QCoro::Task<> ContentView::runStartupTask()
{
    QPointer<ContentView> self(this);
    co_await generator_->loadModel();
    if (!self || !isModelLoaded()) co_return;
    // Coming on screen again with the model loaded runs the steps again.
    showLoadedState();
}

void ContentView::followLoadState()
{
    Q_EMIT isModelLoadedChanged();
    Q_EMIT loadingTextChanged();
    Q_EMIT acceptsDropsChanged();
    Q_EMIT batchChanged();
    if (isModelLoaded()) {
        showLoadedState();
        return;
    }
    // Loading again, or failed: the welcome look says so in place of its sentence.
    if (showWelcomeText_) {
        showWelcomeText_ = false;
        Q_EMIT showWelcomeTextChanged();
    }
    if (!showLoadingText_) {
        showLoadingText_ = true;
        Q_EMIT showLoadingTextChanged();
    }
}

void ContentView::showLoadedState()
{
    if (!isFadedIn_) {
        isFadedIn_ = true;
        Q_EMIT isFadedInChanged();
    }
    if (showLoadingText_) {
        showLoadingText_ = false;
        Q_EMIT showLoadingTextChanged();
    }
    QTimer::singleShot(welcomeTextDelayMs, this, [this] {
        // Only if the model is still loaded by then.
        if (!isModelLoaded() || showWelcomeText_) return;
        showWelcomeText_ = true;
        Q_EMIT showWelcomeTextChanged();
    });

    // The files that waited for a model: those handed to any window, then this window's own.
    QList<QUrl> waiting = std::exchange(OpenedURLs::instance().pendingURLs, {});
    waiting += std::exchange(waitingURLs_, {});
    if (!waiting.isEmpty()) processURLs(waiting);
}

QCoro::Task<> ContentView::handleModelModeChange()
{
    QPointer<AltTextGenerator> generator(generator_);
    co_await generator->reloadModelIfModeChanged();
}

// Intake

bool ContentView::dropAction(const QList<QUrl>& urls)
{
    if (!acceptsDrops()) return false;
    handleDrop(urls);
    return true;
}

void ContentView::handleDrop(const QList<QUrl>& urls) { takeOrKeep(urls, ImagePipeline::Appending::together); }

void ContentView::takeOrKeep(const QList<QUrl>& urls, ImagePipeline::Appending appending)
{
    if (urls.isEmpty()) return;
    if (!isModelLoaded()) {
        waitingURLs_ += urls;
        return;
    }
    pipeline_->takeFiles(urls, appending);
}

void ContentView::openFilePicker()
{
    if (!isModelLoaded()) return;
    Q_EMIT filePickerRequested();
}

void ContentView::handleFilePickerResult(bool accepted, const QList<QUrl>& urls)
{
    if (!accepted) return;
    takeOrKeep(urls, ImagePipeline::Appending::oneByOne);
}

void ContentView::handleReceivedURLs(const QList<QUrl>& urls)
{
    // Until a model loads, the files wait in the pending list, where the delegate has put them.
    if (!isModelLoaded()) return;
    OpenedURLs::instance().takePending(urls);
    processURLs(urls);
}

void ContentView::processURLs(const QList<QUrl>& urls) { takeOrKeep(urls, ImagePipeline::Appending::oneByOne); }

// Row actions

void ContentView::openFullSize(const QImage& thumbnail, const std::optional<QUrl>& originalURL)
{
    if (originalURL) {
        QDesktopServices::openUrl(*originalURL);
        return;
    }
    openPreview(thumbnail);
}

QCoro::Task<> ContentView::openPreview(QImage thumbnail)
{
    QFuture<std::optional<QString>> writing = inBackground([thumbnail] { return writePreview(thumbnail); });
    const std::optional<QString> path = co_await writing;
    if (!path) co_return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(*path));
    // The preview outlives its window; the application removes it.
    QTimer::singleShot(previewLifetimeMs, QCoreApplication::instance(), [path = *path] { removeTemporaryFile(path); });
}

void ContentView::removeTemporaryFile(const QString& path)
{
    // Already gone or not removable: nothing to do.
    QFuture<void> removing = inBackground([path] { QFile::remove(path); });
}

void ContentView::regenerateDescription(const ProcessedImage& row) { pipeline_->regenerateDescription(row); }

void ContentView::copyToClipboard(const QString& text, const QUuid& id)
{
    QGuiApplication::clipboard()->setText(text);
    setJustCopiedId(id);
    // Each copy ends the mark a second later, whichever copy set it last.
    QTimer::singleShot(copiedMarkMs, this, [this] { setJustCopiedId(std::nullopt); });
}

void ContentView::setJustCopiedId(std::optional<QUuid> id)
{
    justCopiedId_ = id;
    Q_EMIT justCopiedIdChanged();
}

const ProcessedImage* ContentView::rowById(const QString& rowId) const
{
    const int index = processedImages_->indexOf(QUuid::fromString(rowId));
    return index < 0 ? nullptr : &processedImages_->at(index);
}

void ContentView::openFullSize(const QString& rowId)
{
    if (const ProcessedImage* row = rowById(rowId)) openFullSize(row->thumbnail, row->originalURL);
}

void ContentView::regenerateDescription(const QString& rowId)
{
    if (const ProcessedImage* row = rowById(rowId)) regenerateDescription(*row);
}

void ContentView::copyToClipboard(const QString& text, const QString& rowId)
{
    copyToClipboard(text, QUuid::fromString(rowId));
}

void ContentView::copyButtonHovered(const QString& rowId, bool hovering)
{
    hoveredCopyButtonId_ = hovering ? std::optional(QUuid::fromString(rowId)) : std::nullopt;
    Q_EMIT hoveredCopyButtonIdChanged();
}

void ContentView::goForwardButtonHovered(const QString& rowId, bool hovering)
{
    hoveredGoForwardButtonId_
        = hovering && !isProcessingQueue() ? std::optional(QUuid::fromString(rowId)) : std::nullopt;
    Q_EMIT hoveredGoForwardButtonIdChanged();
}

} // namespace glintra
