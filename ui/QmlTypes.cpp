#include "ui/QmlTypes.h"

#include "common/Settings.h"
#include "ui/ContentView.h"
#include "ui/EyeAnimator.h"
#include "ui/ImageSizeSetting.h"
#include "ui/QualitySetting.h"
#include "ui/SettingsViewModel.h"
#include "ui/ThumbnailProvider.h"
#include "ui/TintedSvgImageProvider.h"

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
        qmlRegisterUncreatableType<ProcessedImageList>(
            "Glintra", 1, 0, "ProcessedImageList", QStringLiteral("made by ContentView"));
        qmlRegisterUncreatableType<AltTextGenerator>(
            "Glintra", 1, 0, "AltTextGenerator", QStringLiteral("made by ContentView"));
        qmlRegisterType<EyeAnimator>("Glintra", 1, 0, "EyeAnimator");
        qmlRegisterType<SettingsViewModel>("Glintra", 1, 0, "SettingsViewModel");
        qmlRegisterType<QualitySetting>("Glintra", 1, 0, "QualitySetting");
        qmlRegisterType<ImageSizeSetting>("Glintra", 1, 0, "ImageSizeSetting");
        return true;
    }();
    Q_UNUSED(registered);
    engine.addImportPath(QStringLiteral("qrc:/glintra/qml"));
    if (!engine.imageProvider(QLatin1String(ThumbnailProvider::name)))
        engine.addImageProvider(QLatin1String(ThumbnailProvider::name), new ThumbnailProvider);
    if (!engine.imageProvider(QLatin1String(TintedSvgImageProvider::providerId)))
        engine.addImageProvider(QLatin1String(TintedSvgImageProvider::providerId), new TintedSvgImageProvider);
}

} // namespace glintra
