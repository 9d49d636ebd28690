#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>

class QWindow;

namespace glintra {

// Receives the URLs the user opens with the application (files from the file
// manager, links of the "glintra" scheme), hands the files to the main windows and
// brings a main window up when none is on screen.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    static constexpr const char* openLink = "glintra://open";
    static constexpr int closeExtraWindowsDelayMs = 500;

    // The application's main windows, the one to keep first: the delegate tells them from
    // its other windows (settings, About) by what they are, never by title.
    using MainWindows = std::function<QList<QWindow*>()>;

    explicit AppDelegate(MainWindows mainWindows, QObject* parent = nullptr);

    void open(const QList<QUrl>& urls);
    // Closes every visible main window but the first; other windows are left alone.
    void closeExtraWindows();

private:
    MainWindows mainWindows_;
};

} // namespace glintra
