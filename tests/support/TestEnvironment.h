#pragma once

#include <QString>
#include <QTemporaryDir>

#include <functional>

namespace glintra::test {

// Points QSettings at a fresh private folder: the user's real settings are never touched.
// Each test that needs clean settings calls resetSettings() (or uses SettingsFixture).
void useTemporarySettings();
void resetSettings();

// Runs the Qt event loop until the condition holds or the timeout passes. The default is only a
// guard against a hang: a loaded machine may take many times the usual time for any step.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 60000);

} // namespace glintra::test
