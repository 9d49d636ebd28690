#include "ui/QmlTypes.h"

#include "common/Settings.h"

#include <QQmlEngine>

namespace glintra {

void registerQmlTypes(QQmlEngine& engine)
{
    // Type registration is process-wide; a test makes several engines.
    static const bool registered = [] {
        Settings& settings = Settings::instance();
        QQmlEngine::setObjectOwnership(&settings, QQmlEngine::CppOwnership);
        qmlRegisterSingletonInstance<Settings>("Glintra", 1, 0, "Settings", &settings);
        return true;
    }();
    Q_UNUSED(registered);
    engine.addImportPath(QStringLiteral("qrc:/glintra/qml"));
}

} // namespace glintra
