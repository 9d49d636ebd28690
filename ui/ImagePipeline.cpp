#include "ui/ImagePipeline.h"

#include "common/Settings.h"
#include "description/FileRenaming.h"
#include "optimization/ImageCompressor.h"
#include "optimization/ImageResizer.h"
#include "ui/ProcessedImageList.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QPointer>

#include <chrono>

namespace glintra {

namespace {
using namespace std::chrono_literals;

constexpr auto pauseAfterEachImage = 100ms;
constexpr float regenerateTemperature = 0.7f;

std::optional<Image> openImage(const QUrl& url)
{
    if (!url.isLocalFile()) return std::nullopt;
    return Image::open(url.toLocalFile());
}

class FileOptimizer final : public ImageOptimizer {
public:
    std::pair<double, double> maxDimensions() const override { return resizer_.maxDimensions(); }
    void resizeImage(const QUrl& url, double maxWidth, double maxHeight) const override
    {
        resizer_.resizeImage(url, maxWidth, maxHeight);
    }
    std::optional<ImageFormat> format(const QUrl& url) const override { return compressor_.format(url); }
    double quality(ImageFormat format) const override { return compressor_.quality(format); }
    std::pair<qint64, qint64> compressImage(const QUrl& url, ImageFormat format, double quality) const override
    {
        return compressor_.compressImage(url, format, quality);
    }

private:
    ImageResizer resizer_;
    ImageCompressor compressor_;
};

class RenamerAfterDescription final : public FileRenamer {
public:
    std::optional<QUrl> renameFileIfEnabled(const QUrl& url, const QString& description) const override
    {
        return renameFileAfterDescription(url, description);
    }
};

} // namespace

std::shared_ptr<const ImageOptimizer> fileOptimizer() { return std::make_shared<FileOptimizer>(); }

std::shared_ptr<const FileRenamer> fileRenamer() { return std::make_shared<RenamerAfterDescription>(); }

ImagePipeline::ImagePipeline(Parts parts, ProcessedImageList* rows, QObject* parent)
    : QObject(parent)
    , parts_(std::move(parts))
    , rows_(rows)
{
}

ImagePipeline::~ImagePipeline() = default;

// Intake

QCoro::Task<> ImagePipeline::takeFiles(QList<QUrl> urls, Appending appending)
{
    QPointer<ImagePipeline> self(this);
    ++filesBeingTaken_;
    Q_EMIT isTakingFilesChanged();
    std::vector<QueueEntry> collected;
    // One file at a time, in the order given.
    for (const QUrl& url : urls) {
        // Kept out of the co_await expression: GCC 12 destroys temporaries there twice.
        QFuture<std::optional<Image>> opening = inBackground([url] { return openImage(url); });
        std::optional<Image> image = co_await opening;
        if (!self) co_return;
        if (!image) continue; // not an image: skipped in silence
        if (appending == Appending::together)
            collected.push_back({ std::move(*image), url });
        else
            processingQueue_.push_back({ std::move(*image), url });
    }
    for (QueueEntry& entry : collected)
        processingQueue_.push_back(std::move(entry));
    --filesBeingTaken_;
    Q_EMIT isTakingFilesChanged();
    co_await startIfIdle();
}

QCoro::Task<> ImagePipeline::startIfIdle()
{
    if (!isProcessingQueue_ && !processingQueue_.empty()) co_await processQueue();
}

// The batch

void ImagePipeline::setBatch(bool running, qint64 current, qint64 total)
{
    isProcessingQueue_ = running;
    currentlyProcessing_ = current;
    totalToProcess_ = total;
    Q_EMIT batchChanged();
}

QCoro::Task<> ImagePipeline::processQueue()
{
    if (isProcessingQueue_ || processingQueue_.empty()) co_return;
    QPointer<ImagePipeline> self(this);
    setBatch(true, currentlyProcessing_, totalToProcess_);

    co_await parts_.engine->reloadModelIfModeChanged();
    if (!self) co_return;

    if (isWelcomeState_) {
        isWelcomeState_ = false;
        Q_EMIT isWelcomeStateChanged();
    }
    setBatch(true, 0, qint64(processingQueue_.size()));

    while (!processingQueue_.empty()) {
        setBatch(true, currentlyProcessing_ + 1, totalToProcess_);
        QueueEntry entry = std::move(processingQueue_.front());
        processingQueue_.pop_front();
        co_await processEntry(std::move(entry));
        if (!self) co_return;
    }

    setBatch(false, 0, 0);
}

QCoro::Task<> ImagePipeline::processEntry(QueueEntry entry)
{
    QPointer<ImagePipeline> self(this);
    QFuture<QImage> thumbnailing = inBackground([image = entry.image] { return makeThumbnail(image, thumbnailSide); });
    QImage thumbnail = co_await thumbnailing;
    if (!self) co_return;

    ProcessedImage row = ProcessedImage::make(std::move(thumbnail), entry.url);
    const QUuid id = row.id;
    rows_->append(std::move(row));
    const int index = rows_->indexOf(id);
    if (index < 0) co_return;

    QCoro::Task<QString> describing = parts_.engine->generateDescription(entry.image, std::nullopt);
    const QString text = co_await describing;
    if (!self) co_return;

    if (text.isEmpty()) {
        const QString message
            = parts_.engine->errorMessage().value_or(QStringLiteral("Failed to generate description"));
        rows_->update(index, [&](ProcessedImage& r) { r.errorMessage = message; });
        rows_->update(index, [](ProcessedImage& r) { r.isProcessing = false; });
        co_await QCoro::sleepFor(pauseAfterEachImage);
        co_return;
    }

    rows_->update(index, [&](ProcessedImage& r) { r.description = text; });
    rows_->update(index, [](ProcessedImage& r) { r.isProcessing = false; });
    if (Settings::enableImageResize() && entry.url) {
        co_await resizeIfEnabled(*entry.url);
        if (!self) co_return;
    }
    if (Settings::enableImageCompression() && entry.url) {
        QCoro::Task<std::optional<OptimizationInfo>> compressing = compressIfEnabled(*entry.url);
        const std::optional<OptimizationInfo> info = co_await compressing;
        if (!self) co_return;
        rows_->update(index, [&](ProcessedImage& r) { r.optimizationInfo = info; });
    }
    if (entry.url) {
        co_await renameRow(index, *entry.url, text);
        if (!self) co_return;
    }

    co_await QCoro::sleepFor(pauseAfterEachImage);
    if (!self) co_return;

    if (Settings::copyDescriptionToClipboard() && totalToProcess_ == 1)
        parts_.copyToClipboard(text, rows_->at(index).id);
}

QCoro::Task<> ImagePipeline::resizeIfEnabled(QUrl url)
{
    if (!Settings::enableImageResize()) co_return;
    const auto [maxWidth, maxHeight] = parts_.optimizer->maxDimensions();
    QFuture<void> resizing = inBackground([optimizer = parts_.optimizer, url, maxWidth, maxHeight] {
        try {
            optimizer->resizeImage(url, maxWidth, maxHeight);
        } catch (const std::exception&) {
            // A failed resize leaves the file as it was; the image's other steps go on.
        }
    });
    co_await resizing;
}

QCoro::Task<std::optional<OptimizationInfo>> ImagePipeline::compressIfEnabled(QUrl url)
{
    if (!Settings::enableImageCompression()) co_return std::nullopt;
    const std::optional<ImageFormat> format = parts_.optimizer->format(url);
    if (!format) co_return std::nullopt;
    const double quality = parts_.optimizer->quality(*format);
    QFuture<std::optional<OptimizationInfo>> compressing
        = inBackground([optimizer = parts_.optimizer, url, format = *format, quality] {
              try {
                  const auto [before, after] = optimizer->compressImage(url, format, quality);
                  return std::optional(OptimizationInfo { before, after });
              } catch (const std::exception&) {
                  // A failed compression leaves the file as it was and records nothing.
                  return std::optional<OptimizationInfo>();
              }
          });
    co_return co_await compressing;
}

QCoro::Task<> ImagePipeline::renameRow(int index, QUrl url, QString description)
{
    QPointer<ImagePipeline> self(this);
    QFuture<std::optional<QUrl>> renaming = inBackground(
        [renamer = parts_.renamer, url, description] { return renamer->renameFileIfEnabled(url, description); });
    const std::optional<QUrl> newURL = co_await renaming;
    if (!self || !newURL) co_return;
    rows_->replace(index, rows_->at(index).renamed(*newURL));
}

// Describing again

void ImagePipeline::setRegeneratingId(std::optional<QUuid> id)
{
    regeneratingId_ = id;
    Q_EMIT regeneratingIdChanged();
}

QCoro::Task<> ImagePipeline::regenerateDescription(ProcessedImage row)
{
    QPointer<ImagePipeline> self(this);
    setRegeneratingId(row.id);
    const int index = rows_->indexOf(row.id);
    if (index < 0) {
        setRegeneratingId(std::nullopt);
        co_return;
    }
    rows_->update(index, [](ProcessedImage& r) { r.isProcessing = true; });

    std::optional<Image> image;
    if (row.originalURL) {
        QFuture<std::optional<Image>> opening = inBackground([url = *row.originalURL] { return openImage(url); });
        image = co_await opening;
        if (!self) co_return;
    }
    if (!image) image = Image::fromQImage(row.thumbnail); // the file is gone: its thumbnail
    QString text;
    if (image) {
        QCoro::Task<QString> describing = parts_.engine->generateDescription(*image, regenerateTemperature);
        text = co_await describing;
        if (!self) co_return;
    }

    rows_->update(index, [&](ProcessedImage& r) {
        r.description = text;
        r.isProcessing = false;
    });
    if (row.originalURL) {
        co_await renameRow(index, *row.originalURL, text);
        if (!self) co_return;
    }
    if (Settings::copyDescriptionToClipboard()) parts_.copyToClipboard(text, rows_->at(index).id);
    setRegeneratingId(std::nullopt);
}

} // namespace glintra
