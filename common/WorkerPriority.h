#pragma once

namespace glintra {

// Background work (decoding, encoding, file rewrites, the model) gives way to the GUI thread:
// a thread that runs such work lowers its own scheduling priority once, before its first job,
// so on a busy machine the GUI thread is served first. Threads it starts later (libvips' and
// the runtime's workers) inherit the lower priority. Safe to call any number of times.
void lowerWorkerPriority();

} // namespace glintra
