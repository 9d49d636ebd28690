// Setup for the QML tests: the application's QML types, private settings, and a
// stand-in for the application object that records what the windows ask of it.
#include "tests/support/TestEnvironment.h"
#include "ui/QmlTypes.h"

#include <QQmlContext>
#include <QQmlEngine>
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
    }
};

} // namespace

QUICK_TEST_MAIN_WITH_SETUP(glintra, Setup)

#include "QmlTestSetup.moc"
