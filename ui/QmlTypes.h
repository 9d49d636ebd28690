#pragma once

class QQmlEngine;

namespace glintra {

// Makes the C++ types and objects that the QML files use known to an engine:
// the application's engine and the QML test engine alike.
void registerQmlTypes(QQmlEngine& engine);

} // namespace glintra
