#pragma once

class QThreadPool;

namespace glintra {

// The threads that run the model's work (loads and descriptions), kept apart from Qt's shared
// pool: when the application quits it waits for file work on the shared pool, so no file is
// left half-written, but abandons the model's work, which has nobody left to report to and may
// run for minutes. The pool lives as long as the process and is never waited for.
QThreadPool& modelWorkers();

} // namespace glintra
