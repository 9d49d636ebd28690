/*
 * Tests AltTextGenerator against StandInBackend, which the tests script through fields for events,
 * failures, token lists and held loads or generations, and read back through the folders, prompts,
 * layouts, seeds and inputs it records. The engine resolves the mode from the stored setting,
 * locates the model folder under the resources directory, loads it through the backend, then
 * describes an image by preparing input, streaming events and cleaning the text. Each fixture test
 * starts with reset settings and a fresh temporary directory as the Resources override, so folder
 * lookup sees only what the test writes; QCoro::waitFor runs the event loop until a task ends.
 */
#include "description/AltTextGenerator.h"
#include "common/Resources.h"
#include "common/Settings.h"
#include "tests/description/StandInBackend.h"
#include "tests/support/TestEnvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

// Readable failures for Qt strings and results.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
namespace glintra {
// Found by argument-dependent lookup in namespace glintra, so a failed comparison prints kind and
// text; the array follows the order of the Kind enumerators.
inline void PrintTo(const DescriptionResult& result, std::ostream* out)
{
    const char* kinds[] = { "described", "failed", "unreadable image" };
    *out << kinds[int(result.kind)] << " \"" << result.text.toStdString() << '"';
}
} // namespace glintra

using namespace glintra;
using LoadStateKind = AltTextGenerator::LoadStateKind;
using SettingsView::ModelMode;

namespace {

const QString powerFolder = QStringLiteral("smol-2.2b-4bit-instruct");
const QString liteFolder = QStringLiteral("smol-500m-4bit");
// Used in Power mode for every length but Balanced and Comprehensive.
const QString briefPowerPrompt = QStringLiteral("Describe the image in one short, factual sentence using as few "
                                                "words as possible. Focus only on the essential visible elements.");
// The Power prompt for the Balanced and Comprehensive lengths.
const QString detailedPowerPrompt = QStringLiteral(
    "Describe the visual content; avoid file metadata; focus on subjects, setting, colors, and actions.");

// The protected setters, reachable for the write-rule checks.
class ExposedEngine : public AltTextGenerator {
public:
    using AltTextGenerator::AltTextGenerator;
    using AltTextGenerator::setCurrentModelMode;
    using AltTextGenerator::setErrorMessage;
    using AltTextGenerator::setIsProcessing;
    using AltTextGenerator::setLoadState;
    using AltTextGenerator::setModelContainer;
    using AltTextGenerator::setModelInfo;
    using AltTextGenerator::setOutput;
};

// One text piece of the kind the backend streams during generation.
runtime::GenerationEvent chunk(std::string text) { return { runtime::GenerationEvent::Kind::chunk, std::move(text) }; }

// Built from pixels so no file has to exist; fromQImage succeeds for a non-null QImage, which
// makes the dereference hold.
Image smallImage()
{
    QImage pixels(8, 6, QImage::Format_RGB32);
    pixels.fill(Qt::darkGreen);
    return *Image::fromQImage(pixels);
}

// Creates the parent folders first, so paths like "Models/..." can be written in one call.
void writeFile(const QString& path, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

// Every engine made here shares the fixture's one backend, so its records add up across engines
// within a test.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::resetSettings();
        ASSERT_TRUE(resources.isValid());
        // Points every folder lookup at this temporary directory.
        Resources::setOverride(resources.path());
    }
    // The override is process-wide, so it is cleared for tests that run later.
    void TearDown() override { Resources::setOverride(QString()); }

    QString resourcePath(const QString& relative) const { return QDir(resources.path()).filePath(relative); }

    // A model folder as far as the engine reads it: its two JSON files.
    QString makeModelFolder(
        const QString& relative, const QByteArray& seqLen = "81", const QByteArray& tokenId = "49153")
    {
        // seqLen and tokenId are spliced in as raw JSON text, so "3.0", "\"3\"" or "-1" store a
        // float, a string or a negative value.
        const QString folder = resourcePath(relative);
        writeFile(folder + "/config.json", "{\"model_type\": \"idefics3\", \"image_token_id\": " + tokenId + "}");
        writeFile(folder + "/processor_config.json", "{\"image_seq_len\": " + seqLen + "}");
        return folder;
    }

    std::unique_ptr<ExposedEngine> engine() { return std::make_unique<ExposedEngine>(backend); }

    static void setSetting(const char* key, const QString& value) { Settings::setValue(key, value); }

    QTemporaryDir resources;
    std::shared_ptr<test::StandInBackend> backend = std::make_shared<test::StandInBackend>();
};

// A stored "Lite" is not read at construction: the mode shows Power until a lookup or load
// resolves it, and nothing is loaded.
TEST_F(EngineTest, ANewEngineIsIdleAndReadsNothing)
{
    setSetting(keys::selectedModelMode, "Lite");
    const auto generator = engine();
    EXPECT_EQ(generator->loadStateKind(), LoadStateKind::idle);
    EXPECT_EQ(generator->modelInfo(), "Ready to load model");
    EXPECT_FALSE(generator->errorMessage().has_value());
    EXPECT_EQ(generator->errorMessageText(), "");
    EXPECT_EQ(generator->currentModelMode(), ModelMode::power);
    EXPECT_FALSE(generator->isProcessing());
    EXPECT_EQ(generator->output(), "");
    EXPECT_EQ(generator->modelContainer(), nullptr);
}

// modelFolderName reads the stored mode on every call; "Lite" and the older names "Detailed" and
// "Quick" give the Lite folder and are stored back as "Lite", while an unset, empty, differently
// cased or unknown value gives Power and stays as it was.
TEST_F(EngineTest, ModelFolderNameResolvesAndMigratesTheStoredMode)
{
    const struct {
        std::optional<QString> stored;
        QString folder;
        ModelMode mode;
        std::optional<QString> storedAfter;
    } cases[] = {
        { std::nullopt, powerFolder, ModelMode::power, std::nullopt },
        { "Power", powerFolder, ModelMode::power, "Power" },
        { "Lite", liteFolder, ModelMode::lite, "Lite" },
        { "Detailed", liteFolder, ModelMode::lite, "Lite" },
        { "Quick", liteFolder, ModelMode::lite, "Lite" },
        { "lite", powerFolder, ModelMode::power, "lite" },
        { "", powerFolder, ModelMode::power, "" },
        { "Turbo", powerFolder, ModelMode::power, "Turbo" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(unset)").toStdString());
        test::resetSettings();
        if (c.stored) setSetting(keys::selectedModelMode, *c.stored);
        auto generator = engine();
        // Starting from Lite means resolving to Power emits exactly one change and resolving to
        // Lite none.
        generator->setCurrentModelMode(ModelMode::lite);
        QSignalSpy modeChanges(generator.get(), &AltTextGenerator::currentModelModeChanged);
        EXPECT_EQ(generator->modelFolderName(), c.folder);
        EXPECT_EQ(generator->currentModelMode(), c.mode);
        EXPECT_EQ(modeChanges.count(), c.mode == ModelMode::lite ? 0 : 1);
        // Only the two older names are rewritten; an unset key stays unset.
        EXPECT_EQ(Settings::storedString(keys::selectedModelMode), c.storedAfter);
    }
}

// The token limit follows the stored length alone: "Balanced" gives 50, "Comprehensive" 100, and
// anything else, lowercase "brief" and unknown "Long" included, 25; the other parameters are fixed
// and both modes match.
TEST_F(EngineTest, GenerationParametersFollowTheStoredLength)
{
    const struct {
        std::optional<QString> stored;
        int maxTokens;
    } cases[] = {
        { std::nullopt, 25 },
        { "Brief", 25 },
        { "brief", 25 },
        { "Long", 25 },
        { "Balanced", 50 },
        { "Comprehensive", 100 },
    };
    for (const auto& c : cases) {
        for (const char* mode : { "Lite", "Power" }) {
            SCOPED_TRACE(c.stored.value_or("(unset)").toStdString() + " " + mode);
            test::resetSettings();
            setSetting(keys::selectedModelMode, mode);
            if (c.stored) setSetting(keys::descriptionLength, *c.stored);
            // Static, so no engine or loaded model is needed.
            const runtime::GenerateParameters parameters = AltTextGenerator::generationParameters();
            EXPECT_EQ(parameters.maxTokens, c.maxTokens);
            EXPECT_EQ(parameters.temperature, 0.0f);
            EXPECT_FLOAT_EQ(parameters.topP, 0.95f);
            EXPECT_EQ(parameters.repetitionPenalty, 1.2f);
            EXPECT_EQ(parameters.repetitionContextSize, 20);
        }
    }
}

// Each setter skips its signal when the value is unchanged, except setLoadState and
// setModelContainer, which always notify.
TEST_F(EngineTest, WritesOfEqualValuesNotifyOnlyForContainerAndLoadState)
{
    // The starting values the writeSame lambdas write again.
    auto generator = engine();
    generator->setIsProcessing(true);
    generator->setOutput("text");
    generator->setModelInfo("info");
    generator->setErrorMessage(QStringLiteral("error"));
    // Cases run in order on one engine: "errorMessage" leaves no error behind, so "errorMessage
    // none" first writes that same nullopt silently, then an empty QString, which counts as a
    // different value and notifies once.
    const struct {
        const char* name;
        void (AltTextGenerator::*signal)();
        std::function<void()> writeSame;
        std::function<void()> writeOther;
        bool notifiesWhenSame;
    } cases[] = {
        { "isProcessing", &AltTextGenerator::isProcessingChanged, [&] { generator->setIsProcessing(true); },
            [&] { generator->setIsProcessing(false); }, false },
        { "output", &AltTextGenerator::outputChanged, [&] { generator->setOutput("text"); },
            [&] { generator->setOutput("other"); }, false },
        { "modelInfo", &AltTextGenerator::modelInfoChanged, [&] { generator->setModelInfo("info"); },
            [&] { generator->setModelInfo("other"); }, false },
        { "errorMessage", &AltTextGenerator::errorMessageChanged,
            [&] { generator->setErrorMessage(QStringLiteral("error")); },
            [&] { generator->setErrorMessage(std::nullopt); }, false },
        { "errorMessage none", &AltTextGenerator::errorMessageChanged,
            [&] { generator->setErrorMessage(std::nullopt); }, [&] { generator->setErrorMessage(QString()); }, false },
        { "currentModelMode", &AltTextGenerator::currentModelModeChanged,
            [&] { generator->setCurrentModelMode(ModelMode::power); },
            [&] { generator->setCurrentModelMode(ModelMode::lite); }, false },
        { "loadState", &AltTextGenerator::loadStateChanged, [&] { generator->setLoadState({}); },
            [&] { generator->setLoadState({ LoadStateKind::loading }); }, true },
        { "modelContainer", &AltTextGenerator::modelContainerChanged, [&] { generator->setModelContainer(nullptr); },
            [&] { generator->setModelContainer(std::make_shared<runtime::ModelContainer>(runtime::ModelContext {})); },
            true },
    };
    // A new engine's mode is Power, so writing Power is an equal write.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy spy(generator.get(), c.signal);
        c.writeSame();
        EXPECT_EQ(spy.count(), c.notifiesWhenSame ? 1 : 0);
        c.writeOther();
        EXPECT_EQ(spy.count(), c.notifiesWhenSame ? 2 : 1);
    }
}

// modelInfo shows the parameter count divided by 1,048,576 and rounded down: 2,246,784,880 gives
// 2142M, 507,482,304 gives 483M, one below 1,048,576 gives 0M, one below three times it gives 2M.
TEST_F(EngineTest, ASuccessfulLoadReportsTheModelAndItsTruncatedSize)
{
    const struct {
        const char* mode;
        QString folder;
        int64_t parameters;
        QString info;
    } cases[] = {
        { "Power", powerFolder, 2'246'784'880, "Loaded SmolVLM (Power 2.2B). Parameters: 2142M" },
        { "Lite", liteFolder, 507'482'304, "Loaded SmolVLM (Lite 500M). Parameters: 483M" },
        { "Lite", liteFolder, (int64_t { 1 } << 20) - 1, "Loaded SmolVLM (Lite 500M). Parameters: 0M" },
        { "Lite", liteFolder, 3 * (int64_t { 1 } << 20) - 1, "Loaded SmolVLM (Lite 500M). Parameters: 2M" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info.toStdString());
        setSetting(keys::selectedModelMode, c.mode);
        const QString folder = makeModelFolder(c.folder);
        // The count the backend reports for the model it loads.
        backend->parameters = c.parameters;
        auto generator = engine();
        QSignalSpy states(generator.get(), &AltTextGenerator::loadStateChanged);
        QSignalSpy containers(generator.get(), &AltTextGenerator::modelContainerChanged);
        QCoro::waitFor(generator->loadModel());
        EXPECT_EQ(generator->loadStateKind(), LoadStateKind::loaded);
        EXPECT_EQ(states.count(), 2); // loading, then loaded
        EXPECT_EQ(containers.count(), 1);
        ASSERT_NE(generator->loadState().container, nullptr);
        // modelContainer returns the same container the loaded state holds.
        EXPECT_EQ(generator->modelContainer(), generator->loadState().container);
        EXPECT_EQ(generator->modelInfo(), c.info);
        EXPECT_FALSE(generator->errorMessage().has_value());
        // The folder handed to the backend is the one written under the resources directory.
        EXPECT_EQ(QString::fromStdString(backend->loadedFolders.back().string()), folder);
    }
}

// Each failure ends in the error state with one text in loadState().error, modelInfo and
// errorMessage, and no container is published; a file in place of the folder reads as no folder.
TEST_F(EngineTest, FailedLoadsRecordOneTextEverywhere)
{
    // The messages name the absolute resources path and its Models subfolder.
    const QString root = QDir(resources.path()).absolutePath();
    const QString missingPower = "Failed to load model: Could not locate smol-2.2b-4bit-instruct in " + root + " or "
        + root + "/Models. Ensure the folder is installed in one of them as a whole model folder.";
    const struct {
        const char* name;
        std::function<void()> arrange;
        QString text;
    } cases[] = {
        { "no folder", [] {}, missingPower },
        { "a file where the folder should be", [&] { writeFile(resourcePath(powerFolder), "not a folder"); },
            missingPower },
        { "folder without config.json", [&] { writeFile(resourcePath(powerFolder + "/tokenizer.json"), "{}"); },
            "Failed to load model: Missing config.json in smol-2.2b-4bit-instruct. Ensure the entire model folder is "
            "installed in "
                + root + "." },
        { "runtime refuses the folder",
            [&] {
                // With a complete folder, the backend's own load error is what fails, passed on
                // after the "Failed to load model: " prefix.
                makeModelFolder(powerFolder);
                backend->loadFailure = "model.safetensors: no such file";
            },
            "Failed to load model: model.safetensors: no such file" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share one fixture, so each starts from an empty resources directory and a backend
        // that does not fail.
        QDir(resources.path()).removeRecursively();
        QDir().mkpath(resources.path());
        backend->loadFailure.reset();
        c.arrange();
        auto generator = engine();
        QSignalSpy containers(generator.get(), &AltTextGenerator::modelContainerChanged);
        QCoro::waitFor(generator->loadModel());
        EXPECT_EQ(generator->loadStateKind(), LoadStateKind::error);
        EXPECT_EQ(generator->loadState().error, c.text);
        EXPECT_EQ(generator->modelInfo(), c.text);
        EXPECT_EQ(generator->errorMessage(), c.text);
        EXPECT_EQ(containers.count(), 0);
    }
}

// locateModelFolder passes over a file bearing the folder's name and finds the folder under
// Models; otherwise config.json, tokenizer.json and model.safetensors lying directly in the
// resources make the resources themselves the folder for either mode.
TEST_F(EngineTest, LocatesTheFolderUnderModelsOrTheResourcesThemselves)
{
    // A file in the way, the real folder under Models.
    writeFile(resourcePath(powerFolder), "not a folder");
    const QString underModels = makeModelFolder("Models/" + powerFolder);
    auto generator = engine();
    // The found folder comes back as a file URL.
    EXPECT_EQ(generator->locateModelFolder(powerFolder), QUrl::fromLocalFile(underModels));

    // Three files directly in the resources serve for both modes; any one missing serves for none.
    QDir(resources.path()).removeRecursively();
    for (const char* file : { "config.json", "tokenizer.json", "model.safetensors" })
        writeFile(resourcePath(file), "{}");
    EXPECT_EQ(generator->locateModelFolder(powerFolder), QUrl::fromLocalFile(resources.path()));
    EXPECT_EQ(generator->locateModelFolder(liteFolder), QUrl::fromLocalFile(resources.path()));
    setSetting(keys::selectedModelMode, "Lite");
    // Loading in Lite hands that root directory to the backend.
    QCoro::waitFor(generator->loadModel());
    EXPECT_EQ(generator->loadStateKind(), LoadStateKind::loaded);
    EXPECT_EQ(QString::fromStdString(backend->loadedFolders.back().string()), resources.path());

    for (const char* missing : { "config.json", "tokenizer.json", "model.safetensors" }) {
        SCOPED_TRACE(missing);
        const QString path = resourcePath(missing);
        // Each file is moved aside and back, so each pass has exactly one missing.
        QFile::rename(path, path + ".away");
        EXPECT_EQ(generator->locateModelFolder(liteFolder), std::nullopt);
        QFile::rename(path + ".away", path);
    }
}

// loadModel acts only from idle: a call while a load runs, after it finished or after it failed
// returns without loading again.
TEST_F(EngineTest, LoadStartsOnlyFromIdle)
{
    makeModelFolder(powerFolder);
    auto generator = engine();
    // holdLoads keeps the backend's load pending until releaseLoads, so the loading state can be
    // observed.
    backend->holdLoads();
    auto running = generator->loadModel();
    EXPECT_EQ(generator->loadStateKind(), LoadStateKind::loading);
    EXPECT_EQ(generator->modelInfo(), "Loading SmolVLM model...");
    QCoro::waitFor(generator->loadModel()); // returns at once
    // A description during loading fails at once, without waiting for the model or starting
    // another load.
    EXPECT_EQ(
        QCoro::waitFor(generator->generateDescription(smallImage())), DescriptionResult::failed("Model not loaded"));
    EXPECT_EQ(generator->loadStateKind(), LoadStateKind::loading);
    backend->releaseLoads();
    // The first load's task, kept above, completes once released.
    QCoro::waitFor(running);
    EXPECT_EQ(generator->loadStateKind(), LoadStateKind::loaded);

    QSignalSpy states(generator.get(), &AltTextGenerator::loadStateChanged);
    QCoro::waitFor(generator->loadModel());
    // A loaded engine ignores the call: no state change, and the backend saw one folder.
    EXPECT_EQ(states.count(), 0);
    EXPECT_EQ(backend->loadedFolders.size(), 1u);

    // Nothing leaves the error state but a reload to another mode.
    backend->loadFailure = "broken";
    auto failing = engine();
    QCoro::waitFor(failing->loadModel());
    ASSERT_EQ(failing->loadStateKind(), LoadStateKind::error);
    QCoro::waitFor(failing->loadModel());
    QCoro::waitFor(failing->reloadModelIfModeChanged());
    EXPECT_EQ(failing->loadStateKind(), LoadStateKind::error);
    EXPECT_EQ(failing->loadState().error, "Failed to load model: broken");
    // The second entry is the failing engine's one load; neither the repeated loadModel nor the
    // reload with an unchanged mode asked the backend again.
    EXPECT_EQ(backend->loadedFolders.size(), 2u);
}

// Power fails here since only the Lite folder exists; a changed stored mode makes
// reloadModelIfModeChanged migrate the name, clear the container and load Lite.
TEST_F(EngineTest, AReloadAfterAModeChangeLoadsTheOtherModel)
{
    makeModelFolder(liteFolder);
    auto generator = engine();
    QCoro::waitFor(generator->loadModel()); // Power: no folder
    ASSERT_EQ(generator->loadStateKind(), LoadStateKind::error);
    const auto failure = generator->errorMessage();

    setSetting(keys::selectedModelMode, "Quick"); // an outdated name of Lite
    QSignalSpy containers(generator.get(), &AltTextGenerator::modelContainerChanged);
    QSignalSpy infos(generator.get(), &AltTextGenerator::modelInfoChanged);
    QCoro::waitFor(generator->reloadModelIfModeChanged());
    EXPECT_EQ(Settings::storedString(keys::selectedModelMode), "Lite");
    EXPECT_EQ(generator->currentModelMode(), ModelMode::lite);
    EXPECT_EQ(generator->loadStateKind(), LoadStateKind::loaded);
    EXPECT_EQ(containers.count(), 2); // cleared, then the new one
    EXPECT_EQ(infos.count(), 3); // ready, loading, loaded
    EXPECT_EQ(generator->errorMessage(), failure); // only a description clears it

    // Back to Power: the Lite model is dropped and the failure comes back.
    const auto liteContainer = generator->modelContainer();
    setSetting(keys::selectedModelMode, "Power");
    QCoro::waitFor(generator->reloadModelIfModeChanged());
    // The Power folder is still absent, so switching back ends in error with no container.
    EXPECT_EQ(generator->loadStateKind(), LoadStateKind::error);
    EXPECT_EQ(generator->modelContainer(), nullptr);
    EXPECT_EQ(liteContainer.use_count(), 1); // nothing but this test holds the dropped model
}

// Loading with "Detailed" stored migrates it to "Lite"; that write fires valueChanged and starts
// one recheck while the load is under way, and the recheck must find the mode already current and
// load nothing.
TEST_F(EngineTest, AMigratedModeDoesNotStartASecondLoad)
{
    // A window re-checks the mode whenever the stored mode changes, the migration's write included.
    makeModelFolder(liteFolder);
    setSetting(keys::selectedModelMode, "Detailed");
    auto generator = engine();
    std::vector<QCoro::Task<>> rechecks;
    const auto connection = QObject::connect(&Settings::instance(), &Settings::valueChanged, [&](const QString& key) {
        if (key == keys::selectedModelMode) rechecks.push_back(generator->reloadModelIfModeChanged());
    });
    QCoro::waitFor(generator->loadModel());
    // Disconnected before the rechecks are awaited, so nothing they write adds more.
    QObject::disconnect(connection);
    for (auto& recheck : rechecks)
        QCoro::waitFor(recheck);
    EXPECT_EQ(rechecks.size(), 1u);
    EXPECT_EQ(generator->loadStateKind(), LoadStateKind::loaded);
    // One load in all: the recheck started no second one.
    EXPECT_EQ(backend->loadedFolders.size(), 1u);
}

TEST_F(EngineTest, DescriptionsFailWhenNoModelIsLoaded)
{
    // A first call on an idle engine whose load fails returns the load failure, as a failure.
    auto generator = engine();
    // The engine is idle, so this call loads first.
    const DescriptionResult failure = QCoro::waitFor(generator->generateDescription(smallImage()));
    EXPECT_EQ(failure.kind, DescriptionResult::Kind::failed);
    EXPECT_TRUE(failure.text.startsWith("Failed to load model: Could not locate smol-2.2b-4bit-instruct"));
    EXPECT_EQ(generator->errorMessage(), failure.text);
    EXPECT_EQ(generator->output(), "");
    EXPECT_FALSE(generator->isProcessing());

    // A later call finds the error state and says why again; the recorded failure is cleared,
    // nothing is loaded again.
    EXPECT_EQ(QCoro::waitFor(generator->generateDescription(smallImage())), failure);
    EXPECT_FALSE(generator->errorMessage().has_value());
    // The backend is never asked to load, since the folder lookup fails before it.
    EXPECT_EQ(backend->loadedFolders.size(), 0u);
}

// Both model folders hold image_seq_len 3 and image_token_id 7, and each generation streams two
// pieces unless a test replaces them.
class DescriptionTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        makeModelFolder(powerFolder, "3", "7");
        makeModelFolder(liteFolder, "3", "7");
        // Cleaning trims the leading space and adds the full stop, giving "A red bicycle leaning
        // on a wall.".
        backend->events = { chunk(" A red bicycle"), chunk(" leaning on a wall") };
    }

    // Creates the engine on first use, so a test that resets generator gets a fresh engine that
    // loads for the current settings on its next description.
    DescriptionResult describe(std::optional<float> temperature = std::nullopt)
    {
        if (!generator) generator = engine();
        return QCoro::waitFor(generator->generateDescription(smallImage(), temperature));
    }

    // True when any request in this run asked the backend for the one-image fallback layout.
    bool tookFallback() const
    {
        return std::count(
                   backend->layouts.begin(), backend->layouts.end(), test::StandInBackend::Layout::singleImageFallback)
            > 0;
    }

    std::unique_ptr<ExposedEngine> generator;
};

TEST_F(DescriptionTest, ASuccessfulDescriptionIsCleanedAndPublished)
{
    generator = engine();
    QSignalSpy outputs(generator.get(), &AltTextGenerator::outputChanged);
    EXPECT_EQ(describe(), DescriptionResult::described("A red bicycle leaning on a wall."));
    EXPECT_EQ(generator->output(), "A red bicycle leaning on a wall.");
    EXPECT_EQ(outputs.count(), 1);
    EXPECT_FALSE(generator->isProcessing());
    EXPECT_FALSE(generator->errorMessage().has_value());
    // The backend's cache is cleared once after a successful description; after a failed one the
    // count stays at zero.
    EXPECT_EQ(backend->cacheClears, 1);
    // Power mode: the processor's token ids, then its input, both of the one image.
    EXPECT_EQ(backend->imageCounts, (std::vector<size_t> { 1, 1 }));

    // An answer that cleans to nothing is returned as nothing.
    backend->events = { chunk("  \n "), { runtime::GenerationEvent::Kind::info, "5 tokens" } };
    // Whitespace plus an information event cleans to an empty text, still returned as described.
    EXPECT_EQ(describe(), DescriptionResult::described(""));
    EXPECT_EQ(generator->output(), "");
}

// A piece containing "<end_of_utterance>" ends the stream and is dropped whole, so "mat." is lost
// and the text is "The cat sat on the."; delivered counts events taken from the stream, two here,
// so the third is never read.
TEST_F(DescriptionTest, TheStreamEndsAtTheEndOfUtteranceAndSkipsInformation)
{
    // Information and tool-call events are taken but add no text; escape and bell characters do
    // not survive, and the line break still ends the first line, so only "[1mA boat" is kept, with
    // a full stop added.
    const struct {
        const char* name;
        std::vector<runtime::GenerationEvent> events;
        QString expected;
        size_t delivered;
    } cases[] = {
        { "marker piece dropped whole",
            { chunk("The cat sat on the "), chunk("mat.<end_of_utterance>"), chunk(" More.") }, "The cat sat on the.",
            2 },
        { "marker alone", { chunk("A dog runs."), chunk("<end_of_utterance>"), chunk("Later") }, "A dog runs.", 2 },
        { "information skipped",
            { chunk("A cat"), { runtime::GenerationEvent::Kind::info, "Prompt: 10 tokens." },
                { runtime::GenerationEvent::Kind::toolCall, "call()" }, chunk(" sleeps") },
            "A cat sleeps.", 4 },
        { "no pieces", {}, "", 0 },
        { "control characters dropped", { chunk("\x1b[1mA boat\r\n"), chunk(" at\tsea.\x07") }, "[1mA boat.", 2 },
        { "only control characters", { chunk("\x1b\x07\r") }, "", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->events = c.events;
        // Cleared per case, so the count covers this description alone.
        backend->delivered.clear();
        EXPECT_EQ(describe(), DescriptionResult::described(c.expected));
        EXPECT_EQ(backend->delivered.size(), c.delivered);
    }
}

// Lite always uses "Describe the image."; Power uses the detailed prompt only for "Balanced" and
// "Comprehensive", matched with case, so "balanced" gets the brief one.
TEST_F(DescriptionTest, PromptsFollowModeAndLength)
{
    const struct {
        const char* mode;
        std::optional<QString> length;
        QString prompt;
    } cases[] = {
        { "Lite", std::nullopt, "Describe the image." },
        { "Lite", "Comprehensive", "Describe the image." },
        { "Power", std::nullopt, briefPowerPrompt },
        { "Power", "Brief", briefPowerPrompt },
        { "Power", "balanced", briefPowerPrompt },
        { "Power", "Balanced", detailedPowerPrompt },
        { "Power", "Comprehensive", detailedPowerPrompt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.length.value_or("(unset)").toStdString());
        test::resetSettings();
        setSetting(keys::selectedModelMode, c.mode);
        if (c.length) setSetting(keys::descriptionLength, *c.length);
        // A fresh engine per case loads for this case's mode.
        generator.reset();
        describe();
        EXPECT_EQ(QString::fromStdString(backend->prompts.back()), c.prompt);
    }
}

// With no temperature, or zero including negative zero, the engine reseeds once from the clock and
// generates at 0; 0.7 is passed through without a reseed.
TEST_F(DescriptionTest, NoOrZeroTemperatureReseedsFromTheClock)
{
    const struct {
        std::optional<float> temperature;
        bool reseeds;
        float used;
    } cases[] = {
        { std::nullopt, true, 0.0f },
        { 0.0f, true, 0.0f },
        { -0.0f, true, 0.0f },
        { 0.7f, false, 0.7f },
    };
    for (const auto& c : cases) {
        // -1 labels the unset case in the trace.
        SCOPED_TRACE(c.temperature.value_or(-1));
        backend->seeds.clear();
        // The seed must lie between the clock readings before and after the call, in milliseconds
        // less the same fixed offset.
        const qint64 before = QDateTime::currentMSecsSinceEpoch() - 978307200000;
        describe(c.temperature);
        const qint64 after = QDateTime::currentMSecsSinceEpoch() - 978307200000;
        ASSERT_EQ(backend->seeds.size(), c.reseeds ? 1u : 0u);
        if (c.reseeds) {
            EXPECT_GE(backend->seeds[0], static_cast<uint64_t>(before));
            EXPECT_LE(backend->seeds[0], static_cast<uint64_t>(after));
        }
        // The temperature is the one thing a temperature changes.
        runtime::GenerateParameters expected = AltTextGenerator::generationParameters();
        expected.temperature = c.used;
        const runtime::GenerateParameters& used = backend->generatedParameters.back();
        EXPECT_EQ(used.temperature, expected.temperature);
        EXPECT_EQ(used.maxTokens, expected.maxTokens);
        EXPECT_EQ(used.topP, expected.topP);
        EXPECT_EQ(used.repetitionPenalty, expected.repetitionPenalty);
        EXPECT_EQ(used.repetitionContextSize, expected.repetitionContextSize);
    }
}

// A call while another runs fails with "Busy describing another image", leaving output and
// isProcessing as they were, and the held generation goes on.
TEST_F(DescriptionTest, ASecondCallWhileOneRunsReturnsTheCurrentOutput)
{
    generator = engine();
    QCoro::waitFor(generator->loadModel());
    // Keeps the first call running until releaseGeneration.
    backend->holdGeneration();
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // Ten ticks of a 5 ms timer within 5 seconds show the event loop keeps turning during the held
    // generation.
    ticker.start(5);
    auto running = generator->generateDescription(smallImage());
    ASSERT_TRUE(generator->isProcessing());
    QSignalSpy outputs(generator.get(), &AltTextGenerator::outputChanged);
    EXPECT_EQ(QCoro::waitFor(generator->generateDescription(smallImage())),
        DescriptionResult::failed("Busy describing another image"));
    EXPECT_TRUE(generator->isProcessing());
    // The main thread keeps running while the model works.
    EXPECT_TRUE(test::waitUntil([&] { return ticks >= 10; }, 5000));
    backend->releaseGeneration();
    EXPECT_EQ(QCoro::waitFor(running), DescriptionResult::described("A red bicycle leaning on a wall."));
    EXPECT_EQ(outputs.count(), 1);
    // Only the first call reached generation.
    EXPECT_EQ(backend->generatedInputs.size(), 1u);
}

// Resetting the engine mid-generation does not free the model: the running task holds the
// container, returns its result and lets the container go afterwards.
TEST_F(DescriptionTest, DroppingTheEngineReleasesTheModelWhenItsWorkEnds)
{
    generator = engine();
    QCoro::waitFor(generator->loadModel());
    // A weak pointer, so the test itself keeps nothing alive.
    const std::weak_ptr<runtime::ModelContainer> model = generator->modelContainer();
    backend->holdGeneration();
    auto running = generator->generateDescription(smallImage());
    generator.reset();
    EXPECT_FALSE(model.expired()); // the running work still holds it
    backend->releaseGeneration();
    EXPECT_EQ(QCoro::waitFor(running), DescriptionResult::described("A red bicycle leaning on a wall."));
    EXPECT_TRUE(test::waitUntil([&] { return model.expired(); }));
}

// A generation failure is prefixed "Generation failed: " and goes to the result, errorMessage and
// output alike, with no cache clear.
TEST_F(DescriptionTest, FailuresComeBackAsFailuresWithTheirText)
{
    generator = engine();
    backend->generateFailure = "The prompt does not fit the model";
    EXPECT_EQ(describe(), DescriptionResult::failed("Generation failed: The prompt does not fit the model"));
    EXPECT_EQ(generator->errorMessage(), "Generation failed: The prompt does not fit the model");
    EXPECT_EQ(generator->output(), "Generation failed: The prompt does not fit the model");
    EXPECT_FALSE(generator->isProcessing());
    EXPECT_EQ(backend->cacheClears, 0);

    // An image whose file is gone or cut short by the time it is described says so apart.
    backend->generateFailure.reset();
    QTemporaryDir files;
    QImage pixels(64, 48, QImage::Format_RGB32);
    pixels.fill(Qt::blue);
    const QString gone = files.filePath("gone.png"), truncated = files.filePath("truncated.jpg");
    ASSERT_TRUE(pixels.save(gone) && pixels.save(truncated, "JPEG"));
    const std::optional<Image> goneImage = Image::open(gone), truncatedImage = Image::open(truncated);
    ASSERT_TRUE(goneImage && truncatedImage);
    // Both files change after Image::open, so the damage shows only when the pixels are read for
    // the description.
    QFile::remove(gone);
    QFile cut(truncated);
    // Half of the JPEG's bytes remain.
    ASSERT_TRUE(cut.resize(cut.size() / 2));
    // Both come back as the unreadable-image kind, not as a plain failure.
    for (const Image& image : { *goneImage, *truncatedImage })
        EXPECT_EQ(QCoro::waitFor(generator->generateDescription(image)),
            DescriptionResult::unreadableImage("Generation failed: Failed to convert image"));
}

// Power mode falls back when the processor's tokens hold more than twice image_seq_len copies of
// image_token_id: six 7s equal 2 × 3 and stand, seven exceed it and fall back; 3.0 counts as 3,
// while 3.5, a string or -1 turn the check off, and Lite never checks.
TEST_F(DescriptionTest, PowerModeFallsBackAboveTwiceTheImageSequence)
{
    // image_seq_len 3, image_token_id 7 in the folders.
    const struct {
        const char* name;
        const char* mode;
        std::vector<int32_t> prepared;
        QByteArray seqLen;
        bool fallback;
    } cases[] = {
        { "exactly twice", "Power", { 1, 7, 7, 7, 7, 7, 7, 2 }, "3", false },
        { "one more", "Power", { 1, 7, 7, 7, 7, 7, 7, 7, 2 }, "3", true },
        { "integral float", "Power", { 1, 7, 7, 7, 7, 7, 7, 7, 2 }, "3.0", true },
        { "fractional", "Power", { 1, 7, 7, 7, 7, 7, 7, 7, 2 }, "3.5", false },
        { "text", "Power", { 1, 7, 7, 7, 7, 7, 7, 7, 2 }, "\"3\"", false },
        { "negative", "Power", { 1, 7, 7, 7, 7, 7, 7, 7, 2 }, "-1", false },
        { "Lite never", "Lite", { 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7 }, "3", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setSetting(keys::selectedModelMode, c.mode);
        // Each case rewrites the folder with its seq_len and uses a fresh engine, so the new files
        // are the ones read.
        makeModelFolder(powerFolder, c.seqLen, "7");
        backend->preparedTokens = c.prepared;
        backend->layouts.clear();
        generator.reset();
        describe();
        EXPECT_EQ(tookFallback(), c.fallback);
        const auto tokens = backend->generatedInputs.back().text.tokens.toInts();
        // Without fallback the processor's own tokens are generated; with it, the backend's
        // fallbackTokens are.
        if (!c.fallback) {
            EXPECT_EQ(tokens, c.prepared);
            EXPECT_EQ(backend->layouts.back(), test::StandInBackend::Layout::processor);
        } else {
            EXPECT_EQ(tokens, backend->fallbackTokens);
        }
    }

    // Unreadable JSON files: the prepared input stands. Both values are read when the model loads.
    setSetting(keys::selectedModelMode, "Power");
    makeModelFolder(powerFolder, "3", "7");
    // Eight 7s exceed 6, so this baseline falls back and each broken file below is what stops it.
    backend->preparedTokens = { 7, 7, 7, 7, 7, 7, 7, 7 };
    backend->layouts.clear();
    generator.reset();
    describe();
    ASSERT_TRUE(tookFallback());
    // Text that is not JSON, an array, a missing key and a null token id each leave the check
    // without a value.
    const struct {
        const char* file;
        QByteArray contents;
    } unreadable[] = {
        { "processor_config.json", "not json" },
        { "processor_config.json", "[81]" },
        { "processor_config.json", "{}" },
        { "config.json", "{\"image_token_id\": null}" },
    };
    for (const auto& u : unreadable) {
        SCOPED_TRACE(u.contents.toStdString());
        // The folder is rewritten whole before one file is broken, so no earlier damage carries
        // over.
        makeModelFolder(powerFolder, "3", "7");
        writeFile(resourcePath(powerFolder + "/" + u.file), u.contents);
        backend->layouts.clear();
        generator.reset();
        describe();
        EXPECT_FALSE(tookFallback());
    }
}

TEST_F(DescriptionTest, TheFallbackAsksTheRuntimeForTheWholeImageAsOneTile)
{
    // What the one-tile input holds is the runtime's (tests/vision); the engine asks for it with
    // the same chat input and hands it to the generation.
    setSetting(keys::selectedModelMode, "Power");
    // Seven 7s exceed twice the image_seq_len of 3, so the fallback is taken.
    backend->preparedTokens = { 7, 7, 7, 7, 7, 7, 7 };
    EXPECT_EQ(describe(), DescriptionResult::described("A red bicycle leaning on a wall."));
    using Layout = test::StandInBackend::Layout;
    // The processor's token ids decide; its pixels are never made.
    EXPECT_EQ(backend->layouts, (std::vector<Layout> { Layout::processorTokens, Layout::singleImageFallback }));
    // Both requests carry the brief Power prompt, since no length is stored.
    EXPECT_EQ(backend->prompts, (std::vector<std::string>(2, briefPowerPrompt.toStdString())));
    EXPECT_EQ(backend->imageCounts, (std::vector<size_t> { 1, 1 }));
    ASSERT_EQ(backend->generatedInputs.size(), 1u);
    // Generation runs on the fallback input, not the processor's.
    EXPECT_EQ(backend->generatedInputs.back().text.tokens.toInts(), backend->fallbackTokens);
}

// cleanDescription trims the answer, keeps its first line, cuts after the last ".", "!" or "?" and
// adds a full stop when there is none: "Is it a cat? Maybe! Not" ends at "Maybe!", and "A cat
// \nmore text" keeps the space before its added stop; "\r\n" does not end the line, and a full
// stop followed by a combining accent is not a sentence mark.
TEST(CleanDescriptionTest, KeepsTheFirstLineUpToItsLastSentenceMark)
{
    const struct {
        QString answer;
        QString cleaned;
    } cases[] = {
        { "   A red bicycle leaning on a wall \t ", "A red bicycle leaning on a wall." },
        { "A dog runs. It", "A dog runs." },
        { "Wow! A cat sits. Yes", "Wow! A cat sits." },
        { "Is it a cat? Maybe! Not", "Is it a cat? Maybe!" },
        { "Hello? World!", "Hello? World!" },
        { "A cat.\nA second line", "A cat." },
        { "A cat \nmore text", "A cat ." },
        { "A cat\r\nsits", "A cat\r\nsits." },
        { " \n \n ", "" },
        { "", "" },
        { "A caf\u00e9 sign.\u0301 Then", "A caf\u00e9 sign.\u0301 Then." },
        { "Family \U0001F468\u200D\U0001F469\u200D\U0001F467. More",
            "Family \U0001F468\u200D\U0001F469\u200D\U0001F467." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        // Static, so no engine or backend is needed.
        EXPECT_EQ(AltTextGenerator::cleanDescription(c.answer), c.cleaned);
    }
}

} // namespace
