#include "ui/ContentView.h"

#include "common/Settings.h"
#include "optimization/ImageCompressor.h"
#include "optimization/ImageResizer.h"
#include "ui/OpenedURLs.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>

namespace glintra {

namespace {
using namespace std::chrono_literals;

constexpr auto pauseAfterEachImage = 100ms;
constexpr int welcomeTextDelayMs = 500;
constexpr int copiedMarkMs = 1000;
constexpr int previewLifetimeMs = 2000;
constexpr float regenerateTemperature = 0.7f;

ContentView::GeneratorFactory& generatorFactory()
{
    static ContentView::GeneratorFactory factory;
    return factory;
}

std::optional<Image> openImage(const QUrl& url)
{
    if (!url.isLocalFile()) return std::nullopt;
    return Image::open(url.toLocalFile());
}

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
} // namespace

void ContentView::setGeneratorFactory(GeneratorFactory factory) { generatorFactory() = std::move(factory); }

ContentView::ContentView(QObject* parent)
    : QObject(parent)
    , generator_(generatorFactory() ? generatorFactory()() : new AltTextGenerator)
    , selectedModelMode_(Settings::selectedModelMode())
    , processedImages_(new ProcessedImageList(this))
{
    generator_->setParent(this);
    connect(generator_, &AltTextGenerator::loadStateChanged, this, &ContentView::isModelLoadedChanged);
    connect(&OpenedURLs::instance(), &OpenedURLs::notificationPosted, this,
        [this](const QString& name, const QVariantMap& userInfo) {
            if (name == QLatin1String(OpenedURLs::receivedURLsNotification)) handleReceivedURLs(userInfo);
        });
    connect(&Settings::instance(), &Settings::selectedModelModeChanged, this, [this] {
        const QString mode = Settings::selectedModelMode();
        if (mode == selectedModelMode_) return;
        selectedModelMode_ = mode;
        handleModelModeChange();
    });
}

ContentView::~ContentView() { releaseWhenIdle(generator_); }

bool ContentView::isModelLoaded() const
{
    return generator_->loadStateKind() == AltTextGenerator::LoadStateKind::loaded;
}

void ContentView::setIsDragOver(bool value)
{
    if (isDragOver_ == value) return;
    isDragOver_ = value;
    Q_EMIT isDragOverChanged();
}

bool ContentView::copyDescriptionToClipboard() const { return Settings::copyDescriptionToClipboard(); }

bool ContentView::enableImageCompression() const { return Settings::enableImageCompression(); }

bool ContentView::enableImageResize() const { return Settings::enableImageResize(); }

QString ContentView::statusLine() const
{
    if (!isStatusLineShown()) return QStringLiteral(" ");
    return QStringLiteral("Processing %1 of %2...").arg(currentlyProcessing_).arg(totalToProcess_);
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

    isFadedIn_ = true;
    showLoadingText_ = false;
    Q_EMIT startupFlagsChanged();
    QTimer::singleShot(welcomeTextDelayMs, this, [this] {
        showWelcomeText_ = true;
        Q_EMIT startupFlagsChanged();
    });

    OpenedURLs& shared = OpenedURLs::instance();
    if (!shared.pendingURLs.isEmpty()) processURLs(std::exchange(shared.pendingURLs, {}));
}

QCoro::Task<> ContentView::handleModelModeChange()
{
    QPointer<AltTextGenerator> generator(generator_);
    co_await generator->reloadModelIfModeChanged();
}

// Intake

bool ContentView::dropAction(const QList<QUrl>& urls)
{
    if (isProcessingQueue_) return false;
    handleDrop(urls);
    return true;
}

void ContentView::handleDrop(const QList<QUrl>& urls)
{
    if (!isModelLoaded() || urls.isEmpty()) return;
    dropTask(urls);
}

QCoro::Task<> ContentView::dropTask(QList<QUrl> urls)
{
    QPointer<ContentView> self(this);
    std::vector<QueueEntry> collected;
    // One file at a time, opened off the main thread, in the order of the drop.
    for (const QUrl& url : urls) {
        // Kept out of the co_await expression: GCC 12 destroys temporaries there twice.
        QFuture<std::optional<Image>> opening = QtConcurrent::run([url] { return openImage(url); });
        std::optional<Image> image = co_await opening;
        if (!self) co_return;
        if (image) collected.push_back({ *image, url });
    }
    for (QueueEntry& entry : collected)
        processingQueue_.push_back(std::move(entry));
    co_await startIfIdle();
}

void ContentView::openFilePicker()
{
    if (!isModelLoaded()) return;
    Q_EMIT filePickerRequested();
}

void ContentView::handleFilePickerResult(bool accepted, const QList<QUrl>& urls)
{
    if (!accepted) return;
    urlTask(urls);
}

void ContentView::handleReceivedURLs(const QVariantMap& userInfo)
{
    const QVariant value = userInfo.value(QString::fromLatin1(OpenedURLs::urlsKey));
    if (value.metaType() != QMetaType::fromType<QList<QUrl>>()) return;
    const QList<QUrl> urls = value.value<QList<QUrl>>();
    if (!isModelLoaded()) {
        OpenedURLs::instance().pendingURLs = urls;
        return;
    }
    processURLs(urls);
}

void ContentView::processURLs(const QList<QUrl>& urls)
{
    if (!isModelLoaded() || urls.isEmpty()) return;
    urlTask(urls);
}

QCoro::Task<> ContentView::urlTask(QList<QUrl> urls)
{
    queueFiles(urls);
    co_await startIfIdle();
}

void ContentView::queueFiles(const QList<QUrl>& urls)
{
    for (const QUrl& url : urls) {
        if (std::optional<Image> image = openImage(url)) processingQueue_.push_back({ *image, url });
    }
}

QCoro::Task<> ContentView::startIfIdle()
{
    if (!isProcessingQueue_ && !processingQueue_.empty()) co_await processQueue();
}

// The batch

void ContentView::setBatch(bool running, qint64 current, qint64 total)
{
    isProcessingQueue_ = running;
    currentlyProcessing_ = current;
    totalToProcess_ = total;
    Q_EMIT batchChanged();
}

QCoro::Task<> ContentView::processQueue()
{
    if (isProcessingQueue_ || processingQueue_.empty()) co_return;
    QPointer<ContentView> self(this);
    setBatch(true, currentlyProcessing_, totalToProcess_);

    co_await generator_->reloadModelIfModeChanged();
    if (!self) co_return;

    if (isWelcomeState_) {
        isWelcomeState_ = false;
        Q_EMIT isWelcomeStateChanged();
    }
    setBatch(true, 0, qint64(processingQueue_.size()));

    while (!processingQueue_.empty()) {
        setBatch(true, currentlyProcessing_ + 1, totalToProcess_);
        const QueueEntry entry = std::move(processingQueue_.front());
        processingQueue_.pop_front();

        ProcessedImage row = ProcessedImage::make(makeThumbnail(entry.image, thumbnailSide), entry.url);
        const QUuid id = row.id;
        processedImages_->append(std::move(row));
        const int index = processedImages_->indexOf(id);
        if (index < 0) continue;

        QCoro::Task<QString> describing = generator_->generateDescription(entry.image, std::nullopt);
        const QString text = co_await describing;
        if (!self) co_return;

        if (text.isEmpty()) {
            const QString message
                = generator_->errorMessage().value_or(QStringLiteral("Failed to generate description"));
            processedImages_->update(index, [&](ProcessedImage& r) { r.errorMessage = message; });
            processedImages_->update(index, [](ProcessedImage& r) { r.isProcessing = false; });
            co_await QCoro::sleepFor(pauseAfterEachImage);
            if (!self) co_return;
            continue;
        }

        processedImages_->update(index, [&](ProcessedImage& r) { r.description = text; });
        processedImages_->update(index, [](ProcessedImage& r) { r.isProcessing = false; });
        if (enableImageResize() && entry.url) resizeIfEnabled(*entry.url);
        if (enableImageCompression() && entry.url) {
            const std::optional<OptimizationInfo> info = compressIfEnabled(*entry.url);
            processedImages_->update(index, [&](ProcessedImage& r) { r.optimizationInfo = info; });
        }
        if (entry.url) {
            if (const std::optional<QUrl> newURL = generator_->renameFileIfEnabled(*entry.url, text))
                processedImages_->replace(index, processedImages_->at(index).renamed(*newURL));
        }

        co_await QCoro::sleepFor(pauseAfterEachImage);
        if (!self) co_return;

        if (copyDescriptionToClipboard() && totalToProcess_ == 1) copyToClipboard(text, processedImages_->at(index).id);
    }

    setBatch(false, 0, 0);
}

void ContentView::resizeIfEnabled(const QUrl& url)
{
    if (!enableImageResize()) return;
    const ImageResizer resizer;
    const auto [maxWidth, maxHeight] = resizer.maxDimensions();
    try {
        resizer.resizeImage(url, maxWidth, maxHeight);
    } catch (const std::exception&) {
        // A failed resize leaves the file as it was; the image's other steps go on.
    }
}

std::optional<OptimizationInfo> ContentView::compressIfEnabled(const QUrl& url)
{
    if (!enableImageCompression()) return std::nullopt;
    const ImageCompressor compressor;
    const std::optional<ImageFormat> format = compressor.format(url);
    if (!format) return std::nullopt;
    try {
        const auto [before, after] = compressor.compressImage(url, *format, compressor.quality(*format));
        return OptimizationInfo { before, after };
    } catch (const std::exception&) {
        // A failed compression leaves the file as it was and records nothing.
        return std::nullopt;
    }
}

// Row actions

void ContentView::openFullSize(const QImage& thumbnail, const std::optional<QUrl>& originalURL)
{
    if (originalURL) {
        QDesktopServices::openUrl(*originalURL);
        return;
    }
    const QString path
        = QDir(QDir::tempPath())
              .filePath(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".png"));
    if (thumbnail.isNull()) return;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!thumbnail.save(&buffer, "PNG") || png.isEmpty()) return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(png) != png.size()) {
        file.remove();
        return;
    }
    file.close();
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    // The preview outlives its window; the application removes it.
    QTimer::singleShot(previewLifetimeMs, QCoreApplication::instance(), [path] { removeTemporaryFile(path); });
}

void ContentView::removeTemporaryFile(const QString& path)
{
    QFile::remove(path); // already gone or not removable: nothing to do
}

void ContentView::regenerateDescription(const ProcessedImage& row) { regenerateTask(row); }

QCoro::Task<> ContentView::regenerateTask(ProcessedImage row)
{
    QPointer<ContentView> self(this);
    setRegeneratingId(row.id);
    const int index = processedImages_->indexOf(row.id);
    if (index < 0) {
        setRegeneratingId(std::nullopt);
        co_return;
    }
    processedImages_->update(index, [](ProcessedImage& r) { r.isProcessing = true; });

    std::optional<Image> image = row.originalURL ? openImage(*row.originalURL) : std::nullopt;
    if (!image) image = Image::fromQImage(row.thumbnail);
    QString text;
    if (image) {
        QCoro::Task<QString> describing = generator_->generateDescription(*image, regenerateTemperature);
        text = co_await describing;
    }
    if (!self) co_return;

    processedImages_->update(index, [&](ProcessedImage& r) {
        r.description = text;
        r.isProcessing = false;
    });
    if (row.originalURL) {
        if (const std::optional<QUrl> newURL = generator_->renameFileIfEnabled(*row.originalURL, text))
            processedImages_->replace(index, processedImages_->at(index).renamed(*newURL));
    }
    if (copyDescriptionToClipboard()) copyToClipboard(text, processedImages_->at(index).id);
    setRegeneratingId(std::nullopt);
}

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

void ContentView::setRegeneratingId(std::optional<QUuid> id)
{
    regeneratingId_ = id;
    Q_EMIT regeneratingIdChanged();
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
    Q_EMIT hoverChanged();
}

void ContentView::goForwardButtonHovered(const QString& rowId, bool hovering)
{
    hoveredGoForwardButtonId_
        = hovering && !isProcessingQueue_ ? std::optional(QUuid::fromString(rowId)) : std::nullopt;
    Q_EMIT hoverChanged();
}

} // namespace glintra
