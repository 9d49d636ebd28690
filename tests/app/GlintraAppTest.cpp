// The application as a whole: what a later launch brings up, and quitting.
#include "app/GlintraApp.h"
#include "common/Resources.h"
#include "tests/support/TestEnvironment.h"
#include "ui/OpenedURLs.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>

namespace glintra {
namespace {

using test::waitUntil;

// Main windows are recognised by their "contentView" property, not by title, so the settings and
// About windows are never counted.
QList<QWindow*> visibleMainWindows()
{
    QList<QWindow*> windows;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->isVisible() && window->property("contentView").isValid()) windows.append(window);
    return windows;
}

class GlintraAppTest : public ::testing::Test {
protected:
    // No model folder: every window's load fails at once and nothing heavy runs.
    void SetUp() override { Resources::setOverride(noModels.path()); }
    void TearDown() override
    {
        // Pending URLs live in the OpenedURLs singleton, which outlives each app, so they are
        // cleared here.
        Resources::setOverride(QString());
        OpenedURLs::instance().pendingURLs.clear();
    }

    QTemporaryDir noModels;
};

TEST_F(GlintraAppTest, ALaunchWithoutFilesBringsAMainWindowUpBesideTheSettingsWindow)
{
    // Runs once with no arguments and once with the open link, building a fresh app each time.
    for (const QStringList& arguments : { QStringList {}, QStringList { QStringLiteral("glintra://open") } }) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        GlintraApp app;
        app.openSettings();
        ASSERT_TRUE(visibleMainWindows().isEmpty());
        app.receiveArguments(arguments);
        EXPECT_TRUE(waitUntil([] { return visibleMainWindows().size() == 1; }));
        // A main window on screen is raised, not joined by another.
        app.receiveArguments(arguments);
        // Gives a wrongly created second window 100 ms to appear before counting.
        waitUntil([] { return false; }, 100);
        EXPECT_EQ(visibleMainWindows().size(), 1);
    }
}

TEST_F(GlintraAppTest, FilesHandedOverWhileOnlyAboutIsOpenGetAMainWindowThatStays)
{
    GlintraApp app;
    QWindow* first = app.openMainWindow();
    ASSERT_NE(first, nullptr);
    app.showAbout();
    // After this close only the About window remains open.
    first->close();
    ASSERT_TRUE(waitUntil([] { return visibleMainWindows().isEmpty(); }));

    QTemporaryDir photos;
    const QString photo = photos.filePath(QStringLiteral("photo.jpg"));
    // The photo file is never created; only its path is handed over.
    app.receiveArguments({ photo });
    ASSERT_TRUE(waitUntil([] { return visibleMainWindows().size() == 1; }));
    const QList<QWindow*> shown = visibleMainWindows();
    // The new window is the only main window, so clean-up must leave the visible set unchanged.
    app.delegate().closeExtraWindows();
    EXPECT_EQ(visibleMainWindows(), shown);
    // No model here, so the photo waits for a load that succeeds.
    EXPECT_EQ(OpenedURLs::instance().pendingURLs, QList<QUrl> { QUrl::fromLocalFile(photo) });
    const auto isAbout = [](QWindow* window) { return window->isVisible() && window->title().contains("About"); };
    const QWindowList all = QGuiApplication::topLevelWindows();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), isAbout));
}

// A separate process, as the user's: its own runtime folder, settings and (empty) resources.
class ApplicationProcessTest : public ::testing::Test {
protected:
    // Gives the child the offscreen platform and temporary runtime, config and resource folders,
    // so it never touches the user's own folders.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        environment.insert(QStringLiteral("GLINTRA_RESOURCES"), noModels.path());
        return environment;
    }

    QTemporaryDir runtime;
    QTemporaryDir config;
    QTemporaryDir noModels;
};

TEST_F(ApplicationProcessTest, QuitEndsTheApplicationWhileADescriptionIsRunning)
{
    for (const char* way : { "shortcut", "menu" }) {
        SCOPED_TRACE(way);
        QProcessEnvironment probeEnvironment = environment();
        // The way to quit reaches the child process only through this environment variable.
        probeEnvironment.insert(QStringLiteral("GLINTRA_QUIT_BY"), QString::fromLatin1(way));
        QProcess probe;
        probe.setProcessEnvironment(probeEnvironment);
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(QStringLiteral(QUIT_PROBE_PATH), {});
        const bool finished = probe.waitForFinished(60000);
        // Kills the child before the assertion, so a hung process does not outlive a failed test.
        if (!finished) probe.kill();
        ASSERT_TRUE(finished);
        // The test passes only if the probe exits normally with code 0.
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(probe.exitCode(), 0);
    }
}

} // namespace
} // namespace glintra
