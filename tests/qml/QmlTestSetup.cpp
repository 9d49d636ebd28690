// Setup for the QML tests: the application's QML module, private settings, and a
// stand-in description engine in every main window, answering what TestHelper holds.
#include "tests/qml/TestHelper.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/StandInGenerator.h"
#include "ui/ContentView.h"
#include "ui/QmlTypes.h"

#include <QQmlEngine>
#include <QtQuickTest>

namespace {

class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable() { glintra::test::useTemporarySettings(); }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        glintra::registerQmlTypes(*engine);
        glintra::ContentView::setGeneratorFactory([] {
            const TestHelper& helper = TestHelper::instance();
            auto* generator = new glintra::test::StandInGenerator;
            for (const QString& text : helper.descriptions)
                generator->replies.push_back({ text, helper.descriptionDelayMs, {} });
            generator->defaultDelayMs = helper.descriptionDelayMs;
            return generator;
        });
    }
};

} // namespace

QUICK_TEST_MAIN_WITH_SETUP(glintra, Setup)

#include "QmlTestSetup.moc"
