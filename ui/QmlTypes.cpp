#include "ui/QmlTypes.h"

#include "ui/ThumbnailProvider.h"
#include "ui/TintedSvgImageProvider.h"

#include <QQmlEngine>

// Written by the module's type registration at build time.
void qml_register_types_Glintra();

namespace glintra {
namespace {
const QString moduleImportPath = QStringLiteral("qrc:/qt/qml");
const QString moduleFolder = QStringLiteral("qrc:/qt/qml/Glintra/");
} // namespace

Settings* SettingsForeign::create(QQmlEngine*, QJSEngine*)
{
    Settings& settings = Settings::instance();
    QQmlEngine::setObjectOwnership(&settings, QQmlEngine::CppOwnership);
    return &settings;
}

void registerQmlTypes(QQmlEngine& engine)
{
    // The module lives in this static library, not in a plugin: register it once per process.
    static const bool registered = [] {
        qml_register_types_Glintra();
        return true;
    }();
    Q_UNUSED(registered);
    engine.addImportPath(moduleImportPath);
    if (!engine.imageProvider(QLatin1String(ThumbnailProvider::name)))
        engine.addImageProvider(QLatin1String(ThumbnailProvider::name), new ThumbnailProvider);
    if (!engine.imageProvider(QLatin1String(TintedSvgImageProvider::providerId)))
        engine.addImageProvider(QLatin1String(TintedSvgImageProvider::providerId), new TintedSvgImageProvider);
}

QUrl qmlFileUrl(const QString& file) { return QUrl(moduleFolder + file); }

} // namespace glintra
