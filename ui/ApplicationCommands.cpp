/*
 * Serves one process-wide ApplicationCommands to QML: create returns the function-local static
 * instance and marks it C++-owned, so no engine deletes it.
 */
#include "ui/ApplicationCommands.h"

#include <QQmlEngine>

namespace glintra {

ApplicationCommands& ApplicationCommands::instance()
{
    static ApplicationCommands commands;
    return commands;
}

ApplicationCommands* ApplicationCommands::create(QQmlEngine*, QJSEngine*)
{
    ApplicationCommands& commands = instance();
    QQmlEngine::setObjectOwnership(&commands, QQmlEngine::CppOwnership);
    return &commands;
}

} // namespace glintra
