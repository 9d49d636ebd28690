#pragma once

#include <functional>

namespace glintra {

class GlintraApp;

// The whole run of the application: a later launch hands its arguments to the running
// instance and ends; the first one opens its main window and runs until the user quits.
// `started` is called once the main window is up (tests drive the application through it).
int runApplication(int argc, char* argv[], const std::function<void(GlintraApp&)>& started = {});

} // namespace glintra
