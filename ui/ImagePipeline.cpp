/*
 * Moves images from intake to finished rows: takeFiles checks each file on a worker and queues the
 * ones that open, startIfIdle hands the deque to processQueue, and processQueue drains it one
 * entry at a time through processEntry. processEntry adds the row, waits for the description
 * engine, then optimises, renames and may copy. regenerateDescription repeats the describing for
 * an existing row, found by its id. Every coroutine holds a QPointer to the pipeline and returns
 * right after any await that finds it deleted, before touching members or rows. Rows are addressed
 * by index into the shared ProcessedImageList.
 */
#include "ui/ImagePipeline.h"

#include "common/Settings.h"
#include "description/FileRenaming.h"
#include "optimization/ImageCompressor.h"
#include "optimization/ImageResizer.h"
#include "ui/ProcessedImageList.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QFileInfo>
#include <QPointer>

#include <chrono>

namespace glintra {

namespace {
using namespace std::chrono_literals;

// Waited after every entry, described or failed, before the next one starts and before a copy
// reaches the clipboard.
constexpr auto pauseAfterEachImage = 100ms;
// Passed only when describing again; the first pass passes nullopt and leaves the temperature to
// the engine.
constexpr float regenerateTemperature = 0.7f;

// Shown when a description fails with no text of its own, and when an entry without a file holds
// no image.
const QString noDescriptionText = QStringLiteral("Failed to generate description");
const QString fileGoneText = QStringLiteral("The file is no longer there");
const QString fileUnreadableText = QStringLiteral("The file does not open as an image");

// A URL that is not a local file gives nullopt without touching the file system.
std::optional<Image> openImage(const QUrl& url)
{
    if (!url.isLocalFile()) return std::nullopt;
    return Image::open(url.toLocalFile());
}

// Consulted only after opening failed, to tell a missing file from one that is not an image.
bool fileExists(const QUrl& url) { return QFileInfo::exists(url.toLocalFile()); }

// Why a file that was an image at the intake gives none now. Reads the file system: call on a worker.
QString fileProblem(const QUrl& url) { return fileExists(url) ? fileUnreadableText : fileGoneText; }

// An image at its turn: opened afresh, with its thumbnail, or why it did not open.
struct OpenedEntry {
    // Empty when the image did not open; then the thumbnail is blank and the problem says why.
    std::optional<Image> image;
    QImage thumbnail;
    QString problem;
};

// Runs on a worker: the file is read here, never on the main thread.
OpenedEntry openEntry(const ImagePipeline::QueueEntry& entry)
{
    OpenedEntry opened;
    // An entry with a URL is reopened from disk, since the file may have changed since the intake
    // checked it; only an entry without a URL uses the image it holds.
    opened.image = entry.url ? openImage(*entry.url) : entry.image;
    if (opened.image)
        opened.thumbnail = makeThumbnail(*opened.image, thumbnailSide);
    else {
        opened.thumbnail = emptyThumbnail(thumbnailSide);
        // An entry without a file has no file problem to name, so it gets the generic failure
        // text.
        opened.problem = entry.url ? fileProblem(*entry.url) : noDescriptionText;
    }
    return opened;
}

// Forwards each call: the maximum size and resizing go to the resizer, and format, quality and
// compression go to the compressor.
class FileOptimizer final : public ImageOptimizer {
public:
    std::pair<double, double> maxDimensions() const override { return resizer_.maxDimensions(); }
    bool resizeImage(
        const QUrl& url, double maxWidth, double maxHeight, std::optional<double> compressionQuality) const override
    {
        return resizer_.resizeImage(url, maxWidth, maxHeight, compressionQuality);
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

// Forwards to renameAfterDescription with the URL and description unchanged.
class RenamerAfterDescription final : public FileRenamer {
public:
    std::optional<QUrl> renameFile(const QUrl& url, const QString& description) const override
    {
        return renameAfterDescription(url, description);
    }
};

} // namespace

// Each call builds a new optimiser.
std::shared_ptr<const ImageOptimizer> fileOptimizer() { return std::make_shared<FileOptimizer>(); }

std::shared_ptr<const FileRenamer> fileRenamer() { return std::make_shared<RenamerAfterDescription>(); }

// The rows are not owned here; the pipeline only appends to them and replaces them.
ImagePipeline::ImagePipeline(Parts parts, ProcessedImageList* rows, QObject* parent)
    : QObject(parent)
    , parts_(std::move(parts))
    , rows_(rows)
{
}

ImagePipeline::~ImagePipeline() = default;

// optimizeFile looks up a quality with at() for the format the optimiser reports, so the map gets
// one entry for each format in compressibleFormats().
PassPreferences ImagePipeline::readPreferences() const
{
    PassPreferences preferences;
    preferences.resize = Settings::enableImageResize();
    preferences.compress = Settings::enableImageCompression();
    preferences.rename = Settings::enableSmartFileRenaming();
    preferences.copy = Settings::copyDescriptionToClipboard();
    preferences.descriptionLength = Settings::descriptionLength();
    preferences.maxDimensions = parts_.optimizer->maxDimensions();
    for (ImageFormat format : compressibleFormats())
        preferences.qualities[format] = parts_.optimizer->quality(format);
    return preferences;
}

// Intake

QCoro::Task<> ImagePipeline::takeFiles(QList<QUrl> urls, Appending appending)
{
    // After every co_await below, a null self means the pipeline was deleted while suspended, so
    // the coroutine returns without touching it.
    QPointer<ImagePipeline> self(this);
    // A counter rather than a flag: while two drops overlap, isTakingFiles stays true until the
    // later one finishes.
    ++filesBeingTaken_;
    Q_EMIT isTakingFilesChanged();
    std::vector<QueueEntry> collected;
    // One file at a time, in the order given. Only the header is read: the pixels wait for the turn.
    for (const QUrl& url : urls) {
        // Kept out of the co_await expression: GCC 12 destroys temporaries there twice.
        // A file gone meanwhile (it may have waited for a model) is queued: its row says so.
        QFuture<bool> checking
            = inBackground([url] { return openImage(url).has_value() || (url.isLocalFile() && !fileExists(url)); });
        // True for an image, or for a local file that no longer exists. False for an existing file
        // that is not an image, and for a non-local URL.
        const bool taken = co_await checking;
        if (!self) co_return;
        if (!taken) continue; // not an image: skipped in silence
        // A running batch's while loop takes entries pushed straight into processingQueue_, so in
        // oneByOne mode a file can start before the rest are checked.
        if (appending == Appending::together)
            collected.push_back({ std::nullopt, url });
        else
            processingQueue_.push_back({ std::nullopt, url });
    }
    // In together mode the whole drop reaches the queue at once, in the order given.
    for (QueueEntry& entry : collected)
        processingQueue_.push_back(std::move(entry));
    --filesBeingTaken_;
    Q_EMIT isTakingFilesChanged();
    // If a batch is already running, its loop drains the new entries; otherwise this starts one.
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
    // A second call while a batch runs returns at once; entries queued meanwhile are picked up by
    // the running loop.
    if (isProcessingQueue_ || processingQueue_.empty()) co_return;
    QPointer<ImagePipeline> self(this);
    // Marked running before the model reload is awaited, so a startIfIdle arriving during that
    // await sees the pipeline busy. The old counters are kept.
    setBatch(true, currentlyProcessing_, totalToProcess_);

    co_await parts_.engine->reloadModelIfModeChanged();
    if (!self) co_return;

    if (isWelcomeState_) {
        isWelcomeState_ = false;
        Q_EMIT isWelcomeStateChanged();
    }
    // The total counts the entries queued at this moment, e.g. 3. Entries added later are still
    // processed by the loop below.
    setBatch(true, 0, qint64(processingQueue_.size()));
    const PassPreferences preferences = readPreferences();
    // Only a batch begun with one image copies; images that join it later are copied too.
    const bool copies = preferences.copy && totalToProcess_ == 1;

    while (!processingQueue_.empty()) {
        // Counted before the pass, so the first entry shows as 1 of the total.
        setBatch(true, currentlyProcessing_ + 1, totalToProcess_);
        // Taken off the front before the await, so entries queued during the pass line up behind
        // it.
        QueueEntry entry = std::move(processingQueue_.front());
        processingQueue_.pop_front();
        co_await processEntry(std::move(entry), preferences, copies);
        if (!self) co_return;
    }

    // Reached only when the queue is empty; a pipeline deleted mid-batch returns earlier and never
    // gets here.
    setBatch(false, 0, 0);
}

QCoro::Task<> ImagePipeline::processEntry(QueueEntry entry, PassPreferences preferences, bool copies)
{
    QPointer<ImagePipeline> self(this);
    // Kept before the entry is moved into the worker's lambda.
    const std::optional<QUrl> url = entry.url;
    QFuture<OpenedEntry> opening = inBackground([entry = std::move(entry)] { return openEntry(entry); });
    OpenedEntry opened = co_await opening;
    if (!self) co_return;

    // Appended on the main thread with no await before count() is read, so index is this new row.
    rows_->append(ProcessedImage::make(std::move(opened.thumbnail), url));
    const int index = rows_->count() - 1;
    // Sets the error and ends the row's processing state. It captures by reference and is used
    // only inside this coroutine.
    const auto fail = [&](const QString& why) {
        rows_->update(index, [&](ProcessedImage& r) { r.errorMessage = why; });
        rows_->update(index, [](ProcessedImage& r) { r.isProcessing = false; });
    };

    // Without an image, the row's message is the opening problem from openEntry.
    DescriptionResult result = DescriptionResult::failed(opened.problem);
    if (opened.image) {
        // Waits for a describing or model load already under way, for example a row being
        // described again.
        co_await parts_.engine->untilFree();
        if (!self) co_return;
        QCoro::Task<DescriptionResult> describing
            = parts_.engine->generateDescription(std::move(*opened.image), std::nullopt, preferences.descriptionLength);
        result = co_await describing;
        if (!self) co_return;
        // The engine could not read the image: the file is checked again on a worker, and its text
        // replaces the engine's. An entry without a URL keeps the engine's text.
        if (result.kind == DescriptionResult::Kind::unreadableImage && url) {
            QFuture<QString> checking = inBackground([url = *url] { return fileProblem(url); });
            result.text = co_await checking;
            if (!self) co_return;
        }
    }
    // A failure, or a description that came out empty, leaves the file as it is.
    if (!result.isDescribed() || result.text.isEmpty()) {
        fail(result.text.isEmpty() ? noDescriptionText : result.text);
        co_await QCoro::sleepFor(pauseAfterEachImage);
        co_return;
    }

    const QString text = result.text;
    // The description shows and the spinner stops before the file work, so the row reads as done
    // while it is optimised and renamed.
    rows_->update(index, [&](ProcessedImage& r) { r.description = text; });
    rows_->update(index, [](ProcessedImage& r) { r.isProcessing = false; });
    if (url) {
        // An entry without a file has nothing on disk to optimise or rename.
        QCoro::Task<std::optional<OptimizationInfo>> optimizing = optimizeFile(*url, preferences);
        const std::optional<OptimizationInfo> info = co_await optimizing;
        if (!self) co_return;
        rows_->update(index, [&](ProcessedImage& r) { r.optimizationInfo = info; });
        if (preferences.rename) {
            // Renamed after optimising, so the rewrite happens at the path the URL still names.
            co_await renameRow(index, *url, text);
            if (!self) co_return;
        }
    }

    co_await QCoro::sleepFor(pauseAfterEachImage);
    if (!self) co_return;

    // The id is read from the list because renameRow replaces the row with one that has a new id.
    if (copies) parts_.copyToClipboard(text, rows_->at(index).id);
}

QCoro::Task<std::optional<OptimizationInfo>> ImagePipeline::optimizeFile(QUrl url, const PassPreferences& preferences)
{
    // With both preferences off, no worker runs and the row gets no optimisation line.
    if (!preferences.resize && !preferences.compress) co_return std::nullopt;
    // Looked up only when compressing. nullopt means the file is left uncompressed, and the
    // quality of 0.0 is then never used.
    const std::optional<ImageFormat> format = preferences.compress ? parts_.optimizer->format(url) : std::nullopt;
    const double quality = format ? preferences.qualities.at(*format) : 0.0;
    QFuture<std::optional<OptimizationInfo>> optimizing = inBackground(
        [optimizer = parts_.optimizer, url, resize = preferences.resize, maxDimensions = preferences.maxDimensions,
            format, quality]() -> std::optional<OptimizationInfo> {
            // The row compares with the file as the user had it.
            const qint64 sizeAsGiven = QFileInfo(url.toLocalFile()).size();
            bool resized = false;
            if (resize) {
                try {
                    // With compression on too, the scaled image is written once, at its quality.
                    resized = optimizer->resizeImage(
                        url, maxDimensions.first, maxDimensions.second, format ? std::optional(quality) : std::nullopt);
                } catch (const std::exception&) {
                    // A failed resize leaves the file as it was; the compression still follows.
                }
            }
            // No format means no compression, so a resize on its own records no sizes.
            if (!format) return std::nullopt;
            // The resize already wrote the file at the compression quality, so the sizes are
            // compared and no second compression runs.
            if (resized) return OptimizationInfo { sizeAsGiven, QFileInfo(url.toLocalFile()).size() };
            try {
                // The second member of the pair is taken as the size after compression.
                const qint64 after = optimizer->compressImage(url, *format, quality).second;
                return OptimizationInfo { sizeAsGiven, after };
            } catch (const std::exception&) {
                // A failed compression leaves the file as it was and records nothing.
                return std::nullopt;
            }
        });
    co_return co_await optimizing;
}

QCoro::Task<> ImagePipeline::renameRow(int index, QUrl url, QString description)
{
    QPointer<ImagePipeline> self(this);
    QFuture<std::optional<QUrl>> renaming
        = inBackground([renamer = parts_.renamer, url, description] { return renamer->renameFile(url, description); });
    const std::optional<QUrl> newURL = co_await renaming;
    // When the renamer moved nothing, the row is left as it is.
    if (!self || !newURL) co_return;
    // The renamed copy carries a new id and the new URL, so later steps must read the id from the
    // list again.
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
    // Set before the lookup so the view marks the row at once; it is cleared again if the row is
    // gone.
    setRegeneratingId(row.id);
    // The row passed in is a copy, so its current position is found by id.
    const int index = rows_->indexOf(row.id);
    if (index < 0) {
        setRegeneratingId(std::nullopt);
        co_return;
    }
    rows_->update(index, [](ProcessedImage& r) { r.isProcessing = true; });
    const PassPreferences preferences = readPreferences();

    // The file as it is now; when it no longer opens, the row's thumbnail.
    std::optional<Image> image;
    QString fileProblemText;
    // A row without a file goes straight to its thumbnail.
    if (row.originalURL) {
        QFuture<std::pair<std::optional<Image>, QString>> opening = inBackground([url = *row.originalURL] {
            std::optional<Image> file = openImage(url);
            // The problem text is empty exactly when the file opened.
            return std::pair(file, file ? QString() : fileProblem(url));
        });
        std::tie(image, fileProblemText) = co_await opening;
        if (!self) co_return;
    }
    // True for a missing file and for an unreadable one alike.
    const bool fileGone = !fileProblemText.isEmpty();
    // A file that no longer opens is described from the row's thumbnail. If that gives no image
    // either, the result stays the generic failure.
    if (!image) image = Image::fromQImage(row.thumbnail);
    DescriptionResult result = DescriptionResult::failed(noDescriptionText);
    if (image) {
        co_await parts_.engine->untilFree();
        if (!self) co_return;
        QCoro::Task<DescriptionResult> describing = parts_.engine->generateDescription(
            std::move(*image), regenerateTemperature, preferences.descriptionLength);
        result = co_await describing;
        if (!self) co_return;
    }

    // A failure keeps the description and the name the row had, and says why beside them.
    if (!result.isDescribed() || result.text.isEmpty()) {
        const QString why = result.text.isEmpty() ? noDescriptionText : result.text;
        // The error and the end of processing go in one update; the description and filename stay
        // as they were.
        rows_->update(index, [&](ProcessedImage& r) {
            r.errorMessage = why;
            r.isProcessing = false;
        });
        setRegeneratingId(std::nullopt);
        co_return;
    }

    const QString text = result.text;
    rows_->update(index, [&](ProcessedImage& r) {
        r.description = text;
        // A description made from the thumbnail keeps the file's problem beside it; a successful
        // one from the file clears any old error.
        r.errorMessage = fileGone ? std::optional(fileProblemText) : std::nullopt;
        r.isProcessing = false;
    });
    // Renamed only when the file itself opened.
    if (row.originalURL && !fileGone && preferences.rename) {
        co_await renameRow(index, *row.originalURL, text);
        if (!self) co_return;
    }
    // Unlike a batch, describing again copies whenever copying is on, whatever the number of rows.
    // The id is read after a possible rename.
    if (preferences.copy) parts_.copyToClipboard(text, rows_->at(index).id);
    setRegeneratingId(std::nullopt);
}

} // namespace glintra
