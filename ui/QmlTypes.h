#pragma once

#include "common/Settings.h"

#include <QString>
#include <QUrl>
#include <QtQml/qqml.h>

class QJSEngine;
class QQmlEngine;

namespace glintra {

// The user defaults as the QML singleton `Settings`: the process's one instance.
struct SettingsForeign {
    Q_GADGET
    QML_FOREIGN(glintra::Settings)
    QML_NAMED_ELEMENT(Settings)
    QML_SINGLETON

public:
    static Settings* create(QQmlEngine* engine, QJSEngine* scriptEngine);
};

// Readies an engine for the application's QML module "Glintra": the module's types and
// import path, and the image providers its files use. For the application's engine and
// the test engines alike.
void registerQmlTypes(QQmlEngine& engine);

// Where one of the module's QML files is served from.
QUrl qmlFileUrl(const QString& file);

} // namespace glintra
