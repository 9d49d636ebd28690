#pragma once

#include <QString>

namespace glintra {

// Where the application's resources live: the model folders and the window's images.
// Installed: <prefix>/share/glintra, found from the executable's folder (<prefix>/bin).
// The build tree has the same shape (bin/ and share/glintra/).
// GLINTRA_RESOURCES in the environment, or setOverride(), points elsewhere (tests).
class Resources {
public:
    static QString directory();
    static QString path(const QString& relative);
    // An empty string drops the override.
    static void setOverride(const QString& directory);
};

} // namespace glintra
