#include "description/AltTextGenerator.h"

#include "common/Resources.h"
#include "common/Settings.h"
#include "common/WorkerPriority.h"
#include "description/DescriptionText.h"
#include "description/ModelWorkers.h"
#include "runtime/ChatPrompt.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <exception>
#include <type_traits>

namespace glintra {
namespace {

using SettingsView::ModelMode;

// The folders a model folder is looked for in, as the text of a failed search names them.
QString searchedFolders(const QString& resources)
{
    if (resources.isEmpty()) return QStringLiteral("the application's resources");
    const QDir directory(QDir::cleanPath(resources));
    return QDir::toNativeSeparators(directory.absolutePath()) + QStringLiteral(" or ")
        + QDir::toNativeSeparators(directory.absoluteFilePath(QStringLiteral("Models")));
}

const QString readyText = QStringLiteral("Ready to load model");
const QString loadingText = QStringLiteral("Loading SmolVLM model...");
const QString modelNotLoadedText = QStringLiteral("Model not loaded");
const QString busyText = QStringLiteral("Busy describing another image");
const QString generationFailedPrefix = QStringLiteral("Generation failed: ");
const QString loadFailedPrefix = QStringLiteral("Failed to load model: ");

const QString litePrompt = QStringLiteral("Describe the image.");
const QString detailedPowerPrompt = QStringLiteral(
    "Describe the visual content; avoid file metadata; focus on subjects, setting, colors, and actions.");
const QString briefPowerPrompt = QStringLiteral("Describe the image in one short, factual sentence using as few "
                                                "words as possible. Focus only on the essential visible elements.");

// The image processors scale every image to at most 2048 pixels on its longer side; a larger
// photo is handed over already shrunk to twice that, so it is never decoded whole into memory.
constexpr int largestInputEdge = 4096;
constexpr int64_t parametersPerMillion = int64_t { 1 } << 20;
// 2001-01-01 00:00:00 UTC in milliseconds since the Unix epoch: the seed's reference date.
constexpr qint64 referenceDateMs = 978307200000;
// Twice the sequence length must fit a signed 64-bit integer.
constexpr int64_t imageSeqLenLimit = int64_t { 1 } << 62;

// The engine's generation parameters; every other field keeps the runtime's default.
constexpr int defaultMaximumTokens = 25;
constexpr float topP = 0.95f;
constexpr float repetitionPenalty = 1.2f;
constexpr int repetitionContextSize = 20;

QString describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// Runs the work on the worker pool and resumes on the calling (main) thread with its result;
// an exception of the work is thrown again here. The result is moved out, so nothing of it
// (a model container, say) stays behind in the future's own store.
template <typename Work> QCoro::Task<std::invoke_result_t<Work>> onWorker(Work work)
{
    struct Outcome {
        std::optional<std::invoke_result_t<Work>> value;
        std::exception_ptr error;
    };
    const auto outcome = std::make_shared<Outcome>();
    // Named steps rather than temporaries inside co_await: GCC 12 mishandles the latter.
    QFuture<void> future = QtConcurrent::run(&modelWorkers(), [work = std::move(work), outcome]() mutable {
        lowerWorkerPriority(); // the model's own threads, started from here, inherit it
        try {
            outcome->value.emplace(work());
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    co_await future;
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
}

uint64_t millisecondsSinceReferenceDate()
{
    const qint64 milliseconds = QDateTime::currentMSecsSinceEpoch() - referenceDateMs;
    return milliseconds < 0 ? 0 : static_cast<uint64_t>(milliseconds);
}

// The chat input with its images decoded into memory, so a file that cannot be read fails
// here with one clear error, and the processor and the fallback do not decode it twice.
runtime::UserInput withDecodedImages(runtime::UserInput input)
{
    try {
        for (auto& image : input.images)
            image = image.copy_memory();
    } catch (const vips::VError&) {
        vips_error_clear();
        throw ImageConversionError();
    }
    return input;
}

QStringList graphemeClusters(const QString& text)
{
    QStringList clusters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        if (end > start) clusters.append(text.mid(start, end - start));
        start = end;
    }
    return clusters;
}

bool isWhitespace(const QString& cluster)
{
    return std::all_of(cluster.begin(), cluster.end(), [](QChar c) { return c.isSpace(); });
}

bool isSentenceMark(const QString& cluster)
{
    return cluster == QLatin1String(".") || cluster == QLatin1String("!") || cluster == QLatin1String("?");
}

} // namespace

AltTextGenerator::AltTextGenerator(QObject* parent)
    : AltTextGenerator(runtimeBackend(), parent)
{
}

AltTextGenerator::AltTextGenerator(std::shared_ptr<ModelBackend> backend, QObject* parent)
    : QObject(parent)
    , backend_(std::move(backend))
    , modelInfo_(readyText)
{
}

AltTextGenerator::~AltTextGenerator() = default;

void AltTextGenerator::setIsProcessing(bool value)
{
    if (isProcessing_ == value) return;
    isProcessing_ = value;
    Q_EMIT isProcessingChanged();
}

void AltTextGenerator::setOutput(const QString& value)
{
    if (output_ == value) return;
    output_ = value;
    Q_EMIT outputChanged();
}

void AltTextGenerator::setModelInfo(const QString& value)
{
    if (modelInfo_ == value) return;
    modelInfo_ = value;
    Q_EMIT modelInfoChanged();
}

void AltTextGenerator::setErrorMessage(std::optional<QString> message)
{
    if (errorMessage_ == message) return;
    errorMessage_ = std::move(message);
    Q_EMIT errorMessageChanged();
}

void AltTextGenerator::setCurrentModelMode(ModelMode mode)
{
    if (currentModelMode_ == mode) return;
    currentModelMode_ = mode;
    Q_EMIT currentModelModeChanged();
}

void AltTextGenerator::setModelContainer(std::shared_ptr<runtime::ModelContainer> container)
{
    modelContainer_ = std::move(container);
    Q_EMIT modelContainerChanged();
}

void AltTextGenerator::setLoadState(LoadState state)
{
    loadState_ = std::move(state);
    Q_EMIT loadStateChanged();
}

AltTextGenerator::StoredMode AltTextGenerator::readStoredMode()
{
    const QString raw = Settings::selectedModelMode();
    const bool outdated = raw == QLatin1String("Detailed") || raw == QLatin1String("Quick");
    const bool lite = outdated || raw == SettingsView::rawValue(ModelMode::lite);
    return { lite ? ModelMode::lite : ModelMode::power, outdated };
}

void AltTextGenerator::migrateOutdatedMode()
{
    Settings::setSelectedModelMode(SettingsView::rawValue(ModelMode::lite));
}

SettingsView::ModelMode AltTextGenerator::storedModelMode()
{
    const StoredMode stored = readStoredMode();
    if (stored.outdated) migrateOutdatedMode();
    return stored.mode;
}

QString AltTextGenerator::modelFolderName()
{
    const StoredMode stored = readStoredMode();
    // The mode is recorded before the migration is announced, so a listener that re-checks
    // the mode at that announcement finds nothing to reload.
    setCurrentModelMode(stored.mode);
    if (stored.outdated) migrateOutdatedMode();
    return SettingsView::modelFolder(stored.mode);
}

runtime::GenerateParameters AltTextGenerator::generationParameters()
{
    return generationParameters(Settings::descriptionLength());
}

runtime::GenerateParameters AltTextGenerator::generationParameters(const QString& raw)
{
    const auto length = SettingsView::descriptionLengthFromRaw(raw);
    runtime::GenerateParameters parameters;
    parameters.maxTokens = length ? SettingsView::maximumTokens(*length) : defaultMaximumTokens;
    parameters.temperature = 0.0f;
    parameters.topP = topP;
    parameters.repetitionPenalty = repetitionPenalty;
    parameters.repetitionContextSize = repetitionContextSize;
    return parameters;
}

std::optional<QUrl> AltTextGenerator::locateModelFolder(const QString& name) const
{
    const QString resources = Resources::directory();
    if (resources.isEmpty()) return std::nullopt;
    const QDir directory(QDir::cleanPath(resources));
    for (const QString& candidate :
        { directory.filePath(name), directory.filePath(QStringLiteral("Models/") + name) }) {
        const QFileInfo info(candidate);
        if (info.exists() && info.isDir()) return QUrl::fromLocalFile(candidate);
    }
    // A model placed directly in the resources folder serves whatever the name.
    for (const char* file : { "config.json", "tokenizer.json", "model.safetensors" })
        if (!QFileInfo::exists(directory.filePath(QString::fromLatin1(file)))) return std::nullopt;
    return QUrl::fromLocalFile(directory.path());
}

runtime::ModelConfiguration AltTextGenerator::modelConfiguration()
{
    const std::optional<QUrl> folder = locateModelFolder(modelFolderName());
    if (!folder)
        throw EngineError(QStringLiteral("Could not locate ") + modelFolderName() + QStringLiteral(" in ")
            + searchedFolders(Resources::directory())
            + QStringLiteral(". Ensure the folder is installed in one of them as a whole model folder."));
    const QString path = folder->toLocalFile();
    if (!QFileInfo::exists(QDir(path).filePath(QStringLiteral("config.json"))))
        throw EngineError(QStringLiteral("Missing config.json in ") + QFileInfo(path).fileName()
            + QStringLiteral(". Ensure the entire model folder is installed in ")
            + QDir::toNativeSeparators(QFileInfo(path).absolutePath()) + QStringLiteral("."));
    runtime::ModelConfiguration configuration;
    configuration.directory = std::filesystem::path(QFile::encodeName(path).toStdString());
    return configuration;
}

QCoro::Task<> AltTextGenerator::loadModel()
{
    if (loadState_.kind != LoadStateKind::idle) co_return;
    setLoadState({ LoadStateKind::loading });
    setModelInfo(loadingText);

    const QPointer<AltTextGenerator> self(this);
    ModelBackend::LoadedModel loaded;
    std::exception_ptr failure;
    try {
        auto load = [backend = backend_, configuration = modelConfiguration()] { return backend->load(configuration); };
        auto task = onWorker(std::move(load));
        loaded = co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        const QString text = loadFailedPrefix + describe(failure);
        setErrorMessage(text);
        setModelInfo(text);
        setLoadState({ LoadStateKind::error, nullptr, text });
        co_return;
    }

    setModelInfo(QStringLiteral("Loaded SmolVLM (") + SettingsView::statusLabel(currentModelMode_)
        + QStringLiteral("). Parameters: ") + QString::number(loaded.parameterCount / parametersPerMillion)
        + QStringLiteral("M"));
    setLoadState({ LoadStateKind::loaded, loaded.container });
    setModelContainer(loaded.container);
}

QCoro::Task<> AltTextGenerator::reloadModelIfModeChanged()
{
    if (storedModelMode() == currentModelMode_) co_return;
    setModelContainer(nullptr);
    setLoadState({ LoadStateKind::idle });
    setModelInfo(readyText);
    co_await loadModel();
}

QCoro::Task<DescriptionResult> AltTextGenerator::generateDescription(
    Image image, std::optional<float> temperature, std::optional<QString> descriptionLength)
{
    if (isProcessing_) co_return DescriptionResult::failed(busyText);
    setIsProcessing(true);
    setOutput(QString());
    setErrorMessage(std::nullopt);

    const QPointer<AltTextGenerator> self(this);
    if (loadState_.kind == LoadStateKind::idle) {
        co_await loadModel();
        if (!self) co_return DescriptionResult::failed(modelNotLoadedText);
    }
    if (loadState_.kind != LoadStateKind::loaded) {
        setIsProcessing(false);
        // The failure of a load says more than "not loaded", whoever started that load.
        const QString why
            = errorMessage_.value_or(loadState_.kind == LoadStateKind::error ? loadState_.error : modelNotLoadedText);
        co_return DescriptionResult::failed(why);
    }
    const std::shared_ptr<runtime::ModelContainer> container = loadState_.container;

    // What the request needs of this engine is taken now: the engine may go while the
    // image opens, and its work still runs to the end.
    const std::shared_ptr<ModelBackend> backend = backend_;
    const bool seeding = !temperature || *temperature == 0.0f;
    const QString length = descriptionLength.value_or(Settings::descriptionLength());
    ModelRequest request;
    request.isPowerMode = currentModelMode_ == ModelMode::power;
    QString prompt = litePrompt;
    if (request.isPowerMode) {
        const bool detailed = length == SettingsView::rawValue(SettingsView::DescriptionLength::balanced)
            || length == SettingsView::rawValue(SettingsView::DescriptionLength::comprehensive);
        prompt = detailed ? detailedPowerPrompt : briefPowerPrompt;
    }
    request.input.prompt = prompt.toStdString();
    // Read here, on the main thread, so the work never has to come back for them.
    request.parameters = generationParameters(length);
    if (temperature) request.parameters.temperature = *temperature;

    QString result;
    std::exception_ptr failure;
    bool unreadable = false;
    try {
        // Opening the image reads its file: on a worker, never on the main thread.
        auto opening = onWorker([image = std::move(image)] {
            if (image.width() <= 0 || image.height() <= 0) throw ImageConversionError();
            vips::VImage pixels = image.fitting(largestInputEdge);
            if (pixels.is_null()) throw ImageConversionError();
            return pixels;
        });
        vips::VImage input = co_await opening;
        request.input.images = { std::move(input) };
        if (seeding) backend->seed(millisecondsSinceReferenceDate());

        auto work = [container, backend, request = std::move(request)] {
            return container->perform(
                [&](runtime::ModelContext& context) { return describeWithModel(context, *backend, request); });
        };
        auto task = onWorker(std::move(work));
        result = co_await task;
    } catch (const ImageConversionError&) {
        failure = std::current_exception();
        unreadable = true;
    } catch (...) {
        failure = std::current_exception();
    }
    const auto failed = [&] {
        const QString text = generationFailedPrefix + describe(failure);
        return unreadable ? DescriptionResult::unreadableImage(text) : DescriptionResult::failed(text);
    };
    if (!self) co_return failure ? failed() : DescriptionResult::described(result);

    if (failure) {
        const DescriptionResult outcome = failed();
        setErrorMessage(outcome.text);
        setOutput(outcome.text);
        setIsProcessing(false);
        co_return outcome;
    }
    if (clearCacheAfterGeneration) backend_->clearCache();
    setOutput(result);
    setIsProcessing(false);
    co_return DescriptionResult::described(result);
}

QString AltTextGenerator::describeWithModel(
    runtime::ModelContext& context, ModelBackend& backend, const ModelRequest& request)
{
    const runtime::UserInput input = withDecodedImages(request.input);

    // In Power mode an image cut into more than two tiles goes in whole, as one tile: the large
    // model then reads one tile's image tokens rather than up to seventeen tiles' worth. The
    // processor's token ids tell, so its pixels are only made when its input is the one used.
    auto layout = ModelBackend::Layout::processor;
    const std::optional<int64_t> seqLen = context.imageSeqLen;
    const std::optional<int64_t> imageTokenId = context.imageTokenId;
    if (request.isPowerMode && seqLen && imageTokenId && *seqLen >= 0 && *seqLen < imageSeqLenLimit) {
        const runtime::LMInput prepared = backend.prepare(context, input, ModelBackend::Layout::processorTokens);
        const auto tokens = prepared.text.tokens.ints();
        const auto imageTokens = std::count(tokens.begin(), tokens.end(), *imageTokenId);
        if (imageTokens > 2 * *seqLen) layout = ModelBackend::Layout::singleImageFallback;
    }
    runtime::LMInput modelInput = backend.prepare(context, input, layout);

    std::string text;
    backend.generate(
        std::move(modelInput), request.parameters, context, [&text](const runtime::GenerationEvent& event) {
            if (event.kind != runtime::GenerationEvent::Kind::chunk) return true;
            // The marker ends the answer; the piece that carries it is dropped whole.
            if (event.text.find(runtime::kEndOfUtterance) != std::string::npos) return false;
            text += event.text;
            return true;
        });
    return cleanDescription(withoutControlCharacters(QString::fromStdString(text)));
}

QString AltTextGenerator::cleanDescription(const QString& text)
{
    QStringList clusters = graphemeClusters(text);
    while (!clusters.isEmpty() && isWhitespace(clusters.front()))
        clusters.removeFirst();
    while (!clusters.isEmpty() && isWhitespace(clusters.back()))
        clusters.removeLast();

    // A carriage return with its line feed is one cluster, so it does not end the line.
    const qsizetype lineFeed = clusters.indexOf(QStringLiteral("\n"));
    if (lineFeed >= 0) clusters.erase(clusters.begin() + lineFeed, clusters.end());
    if (clusters.isEmpty()) return QString();

    if (!isSentenceMark(clusters.back())) {
        for (const char* mark : { ".", "!", "?" }) {
            const qsizetype last = clusters.lastIndexOf(QString::fromLatin1(mark));
            if (last >= 0) {
                clusters.erase(clusters.begin() + last + 1, clusters.end());
                break;
            }
        }
    }
    if (!isSentenceMark(clusters.back())) clusters.append(QStringLiteral("."));
    return clusters.join(QString());
}

} // namespace glintra
