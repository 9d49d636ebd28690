#pragma once

#include <QString>
#include <QTemporaryDir>

#include <functional>

namespace glintra::test {

// Points QSettings at a fresh private folder: the user's real settings are never touched.
// Each test that needs clean settings calls resetSettings() (or uses SettingsFixture).
void useTemporarySettings();
void resetSettings();

// Runs the Qt event loop until the condition holds or the timeout passes.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

} // namespace glintra::test
