// The engine on the real runtime, with tiny random-weight model folders.
#include "common/Resources.h"
#include "common/Settings.h"
#include "description/AltTextGenerator.h"
#include "tests/support/TestEnvironment.h"
#include "tools/make-model-folder/ModelFolderWriter.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace glintra;

namespace {

// One tile per image, so the prepared input keeps within twice the image sequence and stands.
void turnOffImageSplitting(const QString& folder)
{
    QFile file(QDir(folder).filePath(QStringLiteral("preprocessor_config.json")));
    // The helper reads and closes the file before reopening it, because opening with Truncate
    // empties it; every other key in the object is written back as read. A failed ASSERT here
    // returns only from this helper, not from the test.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    config[QStringLiteral("do_image_splitting")] = false;
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(config).toJson());
}

// Each case writes a model folder for one mode into a temporary resources directory, loads it with
// the engine, and describes one small image twice.
TEST(EndToEndTest, DescribesAnImageWithATinyModelOfEachMode)
{
    test::resetSettings();
    QTemporaryDir resources;
    Resources::setOverride(resources.path());
    const struct {
        SettingsView::ModelMode mode;
        tools::ModelSize size;
        const char* info;
    } cases[] = {
        { SettingsView::ModelMode::lite, tools::ModelSize::tiny, "Loaded SmolVLM (Lite 500M). Parameters: 0M" },
        { SettingsView::ModelMode::power, tools::ModelSize::tinyPower, "Loaded SmolVLM (Power 2.2B). Parameters: 0M" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        // The folder name comes from the mode, e.g. "smol-500m-4bit" for lite, as ModelModeTest
        // pins down.
        const QString folder = QDir(resources.path()).filePath(SettingsView::modelFolder(c.mode));
        // The returned facts give the image size the written processor uses; the test image below
        // is sized from it.
        const tools::ModelFolderFacts facts = tools::writeModelFolder(folder.toStdString(), { c.size });
        turnOffImageSplitting(folder);
        // Both settings are written before the engine is made and loaded. Comprehensive is the
        // longest length, 100 tokens in ModelModeTest.
        Settings::setValue(keys::selectedModelMode, SettingsView::rawValue(c.mode));
        Settings::setValue(keys::descriptionLength, QStringLiteral("Comprehensive"));

        AltTextGenerator engine;
        QCoro::waitFor(engine.loadModel());
        // ASSERT ends this case if loading did not finish, with modelInfo printed for context.
        ASSERT_EQ(engine.loadStateKind(), AltTextGenerator::LoadStateKind::loaded) << engine.modelInfo().toStdString();
        EXPECT_EQ(engine.modelInfo(), c.info);

        // An image small enough for one tile.
        QImage pixels(
            static_cast<int>(facts.imageSize) - 4, static_cast<int>(facts.imageSize) / 2, QImage::Format_RGB32);
        // Both sides stay under the image size, e.g. an image size of 64 gives a 60×32 image.
        pixels.fill(QColor(200, 40, 40));
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(1);
        const DescriptionResult result = QCoro::waitFor(engine.generateDescription(*Image::fromQImage(pixels)));
        EXPECT_TRUE(result.isDescribed()) << result.text.toStdString();
        const QString text = result.text;
        EXPECT_FALSE(text.startsWith("Generation failed")) << text.toStdString();
        // After a finished run the engine's own state must agree with the result: same text, no
        // error, not busy.
        EXPECT_EQ(engine.output(), text);
        EXPECT_FALSE(engine.errorMessage().has_value());
        EXPECT_FALSE(engine.isProcessing());
        // Random weights may produce nothing, so only a non-empty text is checked for closing
        // punctuation and a single line.
        if (!text.isEmpty()) {
            EXPECT_TRUE(text.endsWith('.') || text.endsWith('!') || text.endsWith('?')) << text.toStdString();
            EXPECT_FALSE(text.contains('\n'));
        }
        EXPECT_GT(ticks, 0);

        // The same request again gives the same text: the clock reseeds, and the sampler is greedy.
        EXPECT_EQ(QCoro::waitFor(engine.generateDescription(*Image::fromQImage(pixels))).text, text);
    }
    // Clears the override so later tests find resources in the usual place.
    Resources::setOverride(QString());
}

// The runtime, recording which layouts the engine asked for.
class LayoutRecorder : public RuntimeBackend {
public:
    // Layouts in the order prepare was called.
    std::vector<Layout> layouts;

    runtime::LMInput prepare(runtime::ModelContext& context, const runtime::UserInput& input, Layout layout) override
    {
        // The layout is recorded before delegating, so it is kept even if the runtime's prepare
        // throws.
        layouts.push_back(layout);
        return RuntimeBackend::prepare(context, input, layout);
    }
};

// Unlike the test above, image splitting stays on here, so the processor's own input is larger
// than the single-tile one.
TEST(EndToEndTest, PowerModeDescribesAManyTileImageAsOneTile)
{
    test::resetSettings();
    QTemporaryDir resources;
    Resources::setOverride(resources.path());
    const QString folder = QDir(resources.path()).filePath(SettingsView::modelFolder(SettingsView::ModelMode::power));
    const tools::ModelFolderFacts facts
        = tools::writeModelFolder(folder.toStdString(), { tools::ModelSize::tinyPower });
    Settings::setValue(keys::selectedModelMode, SettingsView::rawValue(SettingsView::ModelMode::power));

    // Wide enough for several tiles, so the processor's input carries more than twice the image
    // sequence and the one-tile input takes its place.
    QImage pixels(static_cast<int>(facts.imageSize) * 3, static_cast<int>(facts.imageSize), QImage::Format_RGB32);
    pixels.fill(QColor(40, 90, 200));
    // The test keeps its own shared pointer to the recorder so it can read the layouts after the
    // engine has used it.
    const auto backend = std::make_shared<LayoutRecorder>();
    AltTextGenerator engine(backend);
    const QString text = QCoro::waitFor(engine.generateDescription(*Image::fromQImage(pixels))).text;
    EXPECT_EQ(engine.loadStateKind(), AltTextGenerator::LoadStateKind::loaded) << engine.modelInfo().toStdString();
    // Exactly two prepare calls are expected: the processor's tokens first, then the single-image
    // fallback.
    EXPECT_EQ(backend->layouts,
        (std::vector { ModelBackend::Layout::processorTokens, ModelBackend::Layout::singleImageFallback }));
    EXPECT_FALSE(text.startsWith("Generation failed")) << text.toStdString();
    EXPECT_FALSE(engine.errorMessage().has_value());
    Resources::setOverride(QString());
}

} // namespace
