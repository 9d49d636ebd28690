// The main of every test program that needs Qt: an offscreen QGuiApplication and private settings.
#include "tests/support/TestEnvironment.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Glintra"));
    QGuiApplication::setApplicationName(QStringLiteral("Glintra"));
    glintra::test::useTemporarySettings();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
