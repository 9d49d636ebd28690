#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace glintra {

// Receives the URLs the user opens with the application (files from the file
// manager, links of the "glintra" scheme), hands the files to the main windows and
// brings a main window up when none is on screen.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    static constexpr const char* openLink = "glintra://open";
    static constexpr int closeExtraWindowsDelayMs = 500;

    explicit AppDelegate(QObject* parent = nullptr);

    void open(const QList<QUrl>& urls);
    // Closes all visible content windows but the first, sparing settings windows.
    void closeExtraWindows();
};

} // namespace glintra
