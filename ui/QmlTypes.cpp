#include "ui/QmlTypes.h"

#include "common/Settings.h"
#include "ui/ContentView.h"
#include "ui/ThumbnailProvider.h"

#include <QQmlEngine>

namespace glintra {

void registerQmlTypes(QQmlEngine& engine)
{
    // Type registration is process-wide; a test makes several engines.
    static const bool registered = [] {
        Settings& settings = Settings::instance();
        QQmlEngine::setObjectOwnership(&settings, QQmlEngine::CppOwnership);
        qmlRegisterSingletonInstance<Settings>("Glintra", 1, 0, "Settings", &settings);
        qmlRegisterType<ContentView>("Glintra", 1, 0, "ContentView");
        qmlRegisterUncreatableType<ProcessedImageList>("Glintra", 1, 0, "ProcessedImageList", QStringLiteral("made by ContentView"));
        qmlRegisterUncreatableType<AltTextGenerator>("Glintra", 1, 0, "AltTextGenerator", QStringLiteral("made by ContentView"));
        return true;
    }();
    Q_UNUSED(registered);
    engine.addImportPath(QStringLiteral("qrc:/glintra/qml"));
    if (!engine.imageProvider(QLatin1String(ThumbnailProvider::name)))
        engine.addImageProvider(QLatin1String(ThumbnailProvider::name), new ThumbnailProvider);
}

} // namespace glintra
