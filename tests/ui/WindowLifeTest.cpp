// Random sequences of what a user and the file system do to a main window: files handed over
// and dropped, mode switches while a model folder is missing, files deleted or renamed under
// the window, describing again and windows closed and opened again. The real engine runs on a
// stand-in runtime over model folders that come and go. Each sequence is seeded and printed
// on failure; GLINTRA_WINDOW_LIFE_SEED replays one.
#include "common/Resources.h"
#include "common/Settings.h"
#include "description/AltTextGenerator.h"
#include "tests/description/StandInBackend.h"
#include "tests/support/TestEnvironment.h"
#include "ui/ContentView.h"
#include "ui/OpenedURLs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace glintra {
namespace {

using test::waitUntil;

constexpr int sequences = 6;
constexpr int stepsPerSequence = 14;

void writeFile(const QString& path, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class WindowLifeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::resetSettings();
        OpenedURLs::instance().pendingURLs.clear();
        Resources::setOverride(resources.path());
        for (ModelMode mode : { ModelMode::lite, ModelMode::power }) {
            const QString folder = QDir(resources.path()).filePath(SettingsView::modelFolder(mode));
            writeFile(folder + "/config.json", "{\"model_type\": \"idefics3\", \"image_token_id\": 7}");
            writeFile(folder + "/processor_config.json", "{\"image_seq_len\": 3}");
        }
        backend->events = { { runtime::GenerationEvent::Kind::chunk, "A small coloured square on a plain field." } };
        ContentView::setGeneratorFactory([this] { return new AltTextGenerator(backend); });
    }

    void TearDown() override
    {
        ContentView::setGeneratorFactory({});
        Resources::setOverride(QString());
        OpenedURLs::instance().pendingURLs.clear();
    }

    using ModelMode = SettingsView::ModelMode;

    QString powerFolder() const { return QDir(resources.path()).filePath(SettingsView::modelFolder(ModelMode::power)); }

    // A new image file of its own colour and size; its bytes are remembered.
    QUrl newImage(std::mt19937& random, QTemporaryDir& photos)
    {
        QImage pixels(8 + int(random() % 40), 8 + int(random() % 40), QImage::Format_RGB32);
        pixels.fill(QColor::fromRgb(random() & 0xffffff));
        const QString path = photos.filePath(QStringLiteral("IMG_%1.png").arg(++made_, 4, 10, QLatin1Char('0')));
        EXPECT_TRUE(pixels.save(path, "PNG"));
        bytes_[path] = contents(path);
        return QUrl::fromLocalFile(path);
    }

    static bool settled(ContentView& view)
    {
        const AltTextGenerator& engine = *view.generator();
        return view.isModelLoaded() && !view.isTakingFiles() && !view.isProcessingQueue()
            && view.processingQueue().empty() && !view.regeneratingId() && view.waitingURLs().isEmpty()
            && !engine.isProcessing();
    }

    void runSequence(unsigned seed);

    QTemporaryDir resources;
    std::shared_ptr<test::StandInBackend> backend = std::make_shared<test::StandInBackend>();
    int made_ = 0;
    std::map<QString, QByteArray> bytes_;
};

void WindowLifeTest::runSequence(unsigned seed)
{
    std::mt19937 random(seed);
    QTemporaryDir photos;
    bytes_.clear();
    Settings::setEnableSmartFileRenaming(true);
    Settings::setEnableImageCompression(random() % 2 == 0);
    Settings::setCopyDescriptionToClipboard(random() % 2 == 0);
    Settings::setSelectedModelMode(QStringLiteral("Lite"));

    auto view = std::make_unique<ContentView>();
    view->appeared();
    int handedIn = 0;
    int rowsOfClosedWindows = 0;
    std::vector<QUrl> given;

    const auto spin = [&] {
        for (int i = int(random() % 6); i > 0; --i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    };
    for (int step = 0; step < stepsPerSequence; ++step) {
        switch (random() % 9) {
        case 0: { // files handed over by a later launch
            QList<QUrl> urls;
            for (int i = 1 + int(random() % 3); i > 0; --i)
                urls.append(newImage(random, photos));
            // Now and then the same file twice.
            if (random() % 4 == 0) urls.append(urls.front());
            OpenedURLs& shared = OpenedURLs::instance();
            shared.pendingURLs += urls;
            shared.post(urls);
            handedIn += int(urls.size());
            given.insert(given.end(), urls.begin(), urls.end());
            break;
        }
        case 1: { // a drop: refused during a batch or after a failed load, otherwise taken
            QList<QUrl> urls;
            for (int i = 1 + int(random() % 3); i > 0; --i)
                urls.append(newImage(random, photos));
            if (view->dropAction(urls)) {
                handedIn += int(urls.size());
                given.insert(given.end(), urls.begin(), urls.end());
            }
            break;
        }
        case 2: // the user picks a mode
            Settings::setSelectedModelMode(random() % 2 ? QStringLiteral("Power") : QStringLiteral("Lite"));
            break;
        case 3: { // the Power folder goes or comes back
            const QString away = powerFolder() + QStringLiteral(".away");
            if (QFileInfo::exists(away))
                QDir().rename(away, powerFolder());
            else
                QDir().rename(powerFolder(), away);
            break;
        }
        case 4: // a file handed in is deleted
        case 5: { // or renamed by the user
            if (given.empty()) break;
            const QString path = given[random() % given.size()].toLocalFile();
            if (!QFileInfo::exists(path)) break;
            if (random() % 2)
                QFile::remove(path);
            else
                QFile::rename(path, path + QStringLiteral(".moved.png"));
            break;
        }
        case 6: { // describing a row again
            const auto& rows = view->processedImages()->rows();
            if (!rows.empty() && !view->isProcessingQueue()) view->regenerateDescription(rows[random() % rows.size()]);
            break;
        }
        case 7: // the window closes once its work is done, and a new one opens
            if (random() % 2 == 0) {
                ASSERT_TRUE(waitUntil([&] {
                    return !view->isTakingFiles() && !view->isProcessingQueue() && view->processingQueue().empty()
                        && !view->regeneratingId();
                })) << "seed "
                    << seed;
                // Files still waiting for a model stay with the window: they would be lost.
                if (!view->waitingURLs().isEmpty()) break;
                rowsOfClosedWindows += view->processedImages()->count();
                view->disappeared();
                view = std::make_unique<ContentView>();
                view->appeared();
            }
            break;
        default:
            break;
        }
        spin();
    }

    // The user ends in a mode that is installed: everything waiting is then processed.
    QDir().rename(powerFolder() + QStringLiteral(".away"), powerFolder());
    Settings::setSelectedModelMode(QStringLiteral("Power"));
    Settings::setSelectedModelMode(QStringLiteral("Lite"));
    ASSERT_TRUE(waitUntil([&] { return settled(*view) && OpenedURLs::instance().pendingURLs.isEmpty(); }))
        << "seed " << seed;

    // Every image handed in has a row, described or saying why not.
    const auto& rows = view->processedImages()->rows();
    EXPECT_EQ(rowsOfClosedWindows + int(rows.size()), handedIn) << "seed " << seed;
    for (const ProcessedImage& row : rows) {
        EXPECT_FALSE(row.isProcessing) << "seed " << seed;
        EXPECT_TRUE(!row.description.isEmpty() || row.errorMessage) << "seed " << seed;
        // A failure leaves its file as it was: not renamed, not rewritten.
        if (row.description.isEmpty()) {
            EXPECT_FALSE(row.renamedFilename) << "seed " << seed;
            const QString path = row.originalURL->toLocalFile();
            if (QFileInfo::exists(path)) {
                EXPECT_EQ(contents(path), bytes_[path]) << "seed " << seed;
            }
        }
    }
}

TEST_F(WindowLifeTest, AnySequenceKeepsEveryImageAccountedForAndNoFailureTouchesAFile)
{
    const QByteArray replay = qgetenv("GLINTRA_WINDOW_LIFE_SEED");
    if (!replay.isEmpty()) {
        runSequence(replay.toUInt());
        return;
    }
    for (unsigned seed = 1; seed <= sequences; ++seed) {
        runSequence(seed);
        if (HasFatalFailure() || HasFailure()) {
            std::fprintf(stderr, "failed sequence: GLINTRA_WINDOW_LIFE_SEED=%u\n", seed);
            return;
        }
    }
}

} // namespace
} // namespace glintra
