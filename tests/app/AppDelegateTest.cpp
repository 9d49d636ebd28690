// The delegate: which URLs it keeps, what it tells the windows, and the window clean-up.
#include "app/AppDelegate.h"
#include "tests/support/TestEnvironment.h"
#include "ui/OpenedURLs.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace glintra {
namespace {

using test::waitUntil;

// Receives the URLs that QDesktopServices routes to the "glintra" scheme once SetUp registers its
// `open` slot.
class LinkRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }
};

class AppDelegateTest : public ::testing::Test {
protected:
    // OpenedURLs is a singleton shared by every test, so each test first sets one earlier pending
    // file and a hidden main window. This lets the tests check that new files follow that earlier
    // one and that the link gets opened.
    void SetUp() override
    {
        OpenedURLs::instance().pendingURLs = { QUrl(QStringLiteral("file:///earlier.png")) };
        OpenedURLs::instance().isMainWindowVisible = false;
        QDesktopServices::setUrlHandler(QStringLiteral("glintra"), &links, "open");
        QObject::connect(&OpenedURLs::instance(), &OpenedURLs::receivedURLs, &links,
            [this](const QList<QUrl>& urls) { posted.append(urls); });
    }
    void TearDown() override
    {
        // Removes the handler so a later test never routes a URL to this fixture's destroyed
        // recorder.
        QDesktopServices::unsetUrlHandler(QStringLiteral("glintra"));
        windows.clear();
    }

    enum class Role { main, other };

    // The fixture owns every window. Main windows are appended to mainWindows in creation order,
    // and the delegate's callback returns that list, whose first entry is the one to keep.
    QWindow* window(const QString& title, Role role, bool visible = true)
    {
        auto window = std::make_unique<QWindow>();
        window->setTitle(title);
        window->resize(100, 100);
        if (visible) window->show();
        if (role == Role::main) mainWindows.append(window.get());
        windows.push_back(std::move(window));
        return windows.back().get();
    }

    static void wait(int ms)
    {
        // The predicate never holds, so this just runs the event loop for `ms` milliseconds.
        waitUntil([] { return false; }, ms);
    }

    QList<QWindow*> mainWindows; // the one to keep first
    // Declared after mainWindows; the lambda reads the list each time it is called, so windows
    // created later are seen.
    AppDelegate delegate { [this] { return mainWindows; } };
    LinkRecorder links;
    QList<QList<QUrl>> posted;
    std::vector<std::unique_ptr<QWindow>> windows;
};

TEST_F(AppDelegateTest, OnlyNonFileURLsChangeNothing)
{
    QWindow* first = window(QStringLiteral("Glintra"), Role::main);
    QWindow* second = window(QStringLiteral("Glintra"), Role::main);
    delegate.open({ QUrl(QStringLiteral("glintra://open")), QUrl(QStringLiteral("https://example.com/a.png")),
        QUrl(QStringLiteral("relative/path.png")) });
    // Waits longer than the half second the clean-up takes in the later test, so a pending close
    // would already have happened.
    wait(700);
    EXPECT_EQ(OpenedURLs::instance().pendingURLs, QList<QUrl> { QUrl(QStringLiteral("file:///earlier.png")) });
    EXPECT_TRUE(posted.isEmpty());
    EXPECT_TRUE(links.opened.isEmpty());
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(second->isVisible());
}

TEST_F(AppDelegateTest, FilesJoinThePendingListAndAreAnnounced)
{
    const QUrl a = QUrl::fromLocalFile(QStringLiteral("/photos/a.jpg"));
    const QUrl b = QUrl::fromLocalFile(QStringLiteral("/photos/b.png"));
    delegate.open({ a, QUrl(QStringLiteral("glintra://open")), b });
    // Files that still wait for a window stay before them.
    EXPECT_EQ(OpenedURLs::instance().pendingURLs, (QList<QUrl> { QUrl(QStringLiteral("file:///earlier.png")), a, b }));
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted[0], (QList<QUrl> { a, b }));
    // No main window on screen: the link brings one up.
    EXPECT_EQ(links.opened, QList<QUrl> { QUrl(QStringLiteral("glintra://open")) });

    OpenedURLs::instance().isMainWindowVisible = true;
    // With a main window marked visible, files are still announced but no second link is opened.
    delegate.open({ a });
    EXPECT_EQ(links.opened.size(), 1);
    EXPECT_EQ(posted.size(), 2);
}

TEST_F(AppDelegateTest, CleanUpClosesOnlySurplusMainWindowsWhateverTheirTitles)
{
    QWindow* about = window(QStringLiteral("About Glintra"), Role::other);
    QWindow* first = window(QStringLiteral("Glintra"), Role::main);
    QWindow* settings = window(QStringLiteral("Glintra Settings"), Role::other);
    QWindow* second = window(QStringLiteral("Settings"), Role::main);
    // The hidden main window stays hidden, while the surplus visible ones, `second` and `third`,
    // get closed even though their titles differ.
    QWindow* hidden = window(QStringLiteral("Glintra"), Role::main, false);
    QWindow* third = window(QStringLiteral("Glintra"), Role::main);
    OpenedURLs::instance().isMainWindowVisible = true;
    delegate.open({ QUrl::fromLocalFile(QStringLiteral("/photos/a.jpg")) });
    EXPECT_TRUE(second->isVisible()); // not before half a second
    ASSERT_TRUE(waitUntil([&] { return !second->isVisible() && !third->isVisible(); }));
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(about->isVisible());
    EXPECT_TRUE(settings->isVisible());
    EXPECT_FALSE(hidden->isVisible());
}

TEST_F(AppDelegateTest, OneMainWindowStaysBesideOlderWindowsOfOtherKinds)
{
    QWindow* about = window(QStringLiteral("About Glintra"), Role::other);
    QWindow* settings = window(QStringLiteral("SETTINGS"), Role::other);
    QWindow* main = window(QStringLiteral("Glintra"), Role::main);
    // With a single main window there is no surplus, so nothing closes.
    delegate.closeExtraWindows();
    EXPECT_TRUE(about->isVisible());
    EXPECT_TRUE(settings->isVisible());
    EXPECT_TRUE(main->isVisible());
}

} // namespace
} // namespace glintra

#include "AppDelegateTest.moc"
