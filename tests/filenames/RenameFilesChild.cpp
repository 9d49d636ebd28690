// Renames files after one description as soon as a line arrives on its input, so that a test
// can start several of these at once and make them race for the same names.
//   rename_files_child <automatic|link> <description> <path>...
// Prints each new path on a line of its own. Exit status: 0 every file renamed, 1 not all,
// 2 bad usage.
#include "common/Settings.h"
#include "description/FileRenaming.h"
#include "description/FilenameGenerator.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 4) return 2;
    const QTemporaryDir settingsFolder;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
    glintra::Settings::setValue(glintra::keys::enableSmartFileRenaming, true);
    const auto method = arguments.at(1) == QLatin1String("link") ? glintra::RenameMethod::linkAndUnlink
                                                                 : glintra::RenameMethod::automatic;
    const QString description = arguments.at(2);
    // The word tagger loads on first use: before the start, so that every process starts renaming at once.
    glintra::FilenameGenerator().filename(
        description, glintra::FilenameGeneratorOptions(QStringLiteral("jpg"), false, 100, false));
    std::puts("ready");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);

    int status = 0;
    for (qsizetype index = 3; index < arguments.size(); ++index) {
        const auto renamed
            = glintra::renameFileAfterDescription(QUrl::fromLocalFile(arguments.at(index)), description, method);
        if (renamed)
            std::printf("%s\n", renamed->toLocalFile().toUtf8().constData());
        else
            status = 1;
    }
    return status;
}
