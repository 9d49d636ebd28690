/*
 * Checks how Resources picks its directory: an override from setOverride, else GLINTRA_RESOURCES,
 * else share/glintra beside the binary's own folder.
 */
#include "common/Resources.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

using glintra::Resources;

TEST(ResourcesTest, FoundBesideTheBinaryUnlessOverridden)
{
    qunsetenv("GLINTRA_RESOURCES");
    Resources::setOverride({});
    const QString expected
        = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/glintra"));
    EXPECT_EQ(QDir::cleanPath(Resources::directory()), expected);

    qputenv("GLINTRA_RESOURCES", "/from/environment");
    EXPECT_EQ(Resources::directory(), QStringLiteral("/from/environment"));

    // The override wins while the environment variable is still set, and path appends the name.
    Resources::setOverride(QStringLiteral("/from/test"));
    EXPECT_EQ(Resources::path(QStringLiteral("smol-500m-4bit")), QStringLiteral("/from/test/smol-500m-4bit"));

    Resources::setOverride({});
    qunsetenv("GLINTRA_RESOURCES");
}
