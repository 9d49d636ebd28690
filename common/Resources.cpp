/*
 * Finds the resource folder: an override set in the process wins, then GLINTRA_RESOURCES, then
 * ../share/glintra beside the executable's folder.
 */
#include "common/Resources.h"

#include <QCoreApplication>
#include <QDir>

namespace glintra {
namespace {
QString& overrideDirectory()
{
    // A function-local static, so it is built on first use.
    static QString directory;
    return directory;
}
} // namespace

QString Resources::directory()
{
    if (!overrideDirectory().isEmpty()) return overrideDirectory();
    const QString fromEnvironment = qEnvironmentVariable("GLINTRA_RESOURCES");
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../share/glintra"));
}

QString Resources::path(const QString& relative) { return QDir(directory()).absoluteFilePath(relative); }

void Resources::setOverride(const QString& directory) { overrideDirectory() = directory; }

} // namespace glintra
