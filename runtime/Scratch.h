#pragma once

#include <cstddef>

namespace glintra::runtime {

// Per-thread scratch buffers reused between kernel calls, so the hot loops allocate nothing.
// A call for a slot ends the use of that slot's previous buffer on this thread.
// releaseAll() (clearCache) frees the calling thread's buffers at once; every other thread
// drops a slot's buffer at its next use of that slot, and the pool's idle workers drop all
// of theirs before they sleep, so no buffer goes away under a running kernel.
class Scratch {
public:
    static constexpr int slotCount = 8;
    // A buffer of at least `count` floats in this thread's slot; its contents are undefined.
    static float* floats(int slot, size_t count);
    static void releaseAll();
    // Frees this thread's buffers if releaseAll() was called since they were made (idle threads).
    static void releaseStale();
};

} // namespace glintra::runtime
