// Setup for the QML tests: the application's QML types, private settings, a stand-in
// for the application object that records what the windows ask of it, and a stand-in
// description engine in every main window.
#include "tests/support/TestEnvironment.h"
#include "tests/ui/StandInGenerator.h"
#include "ui/ContentView.h"
#include "ui/QmlTypes.h"

#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQuickTest>

namespace {

class AppStandIn : public QObject {
    Q_OBJECT
    Q_PROPERTY(int settingsRequests MEMBER settingsRequests NOTIFY requested)
    Q_PROPERTY(int aboutRequests MEMBER aboutRequests NOTIFY requested)

public:
    Q_INVOKABLE void openSettings()
    {
        ++settingsRequests;
        Q_EMIT requested();
    }
    Q_INVOKABLE void showAbout()
    {
        ++aboutRequests;
        Q_EMIT requested();
    }
    // Lets a test start from a clean slate.
    Q_INVOKABLE void resetSettings() { glintra::test::resetSettings(); }

    // What the stand-in engines of windows made from now on answer, in order.
    Q_INVOKABLE void setDescriptions(const QStringList& texts, int delayMs)
    {
        descriptions = texts;
        descriptionDelayMs = delayMs;
    }

    // A small image file of one colour; returns its URL.
    Q_INVOKABLE QUrl writeImage(const QString& name, int width, int height, const QColor& colour)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = files.filePath(name);
        return image.save(path) ? QUrl::fromLocalFile(path) : QUrl();
    }

    // Drags the files onto the window at the point and drops them there, as a file
    // manager would; returns whether the window took the drop.
    Q_INVOKABLE bool dropFiles(QObject* target, qreal x, qreal y, const QList<QUrl>& urls)
    {
        auto* window = qobject_cast<QQuickWindow*>(target);
        if (!window) return false;
        QMimeData data;
        data.setUrls(urls);
        const QPointF at(x, y);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &enter);
        QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &move);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &drop);
        return drop.isAccepted();
    }

    Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }

    QStringList descriptions;
    int descriptionDelayMs = 0;
    QTemporaryDir files;

    int settingsRequests = 0;
    int aboutRequests = 0;

Q_SIGNALS:
    void requested();
};

class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable() { glintra::test::useTemporarySettings(); }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        glintra::registerQmlTypes(*engine);
        auto* app = new AppStandIn;
        app->setParent(engine);
        engine->rootContext()->setContextProperty(QStringLiteral("glintraApp"), app);
        glintra::ContentView::setGeneratorFactory([app] {
            auto* generator = new glintra::test::StandInGenerator;
            for (const QString& text : app->descriptions)
                generator->replies.push_back({ text, app->descriptionDelayMs, {} });
            generator->defaultDelayMs = app->descriptionDelayMs;
            return generator;
        });
    }
};

} // namespace

QUICK_TEST_MAIN_WITH_SETUP(glintra, Setup)

#include "QmlTestSetup.moc"
