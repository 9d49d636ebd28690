#pragma once

#include <cstddef>

namespace glintra::runtime {

// Per-thread scratch buffers reused between kernel calls, so the hot loops allocate nothing.
// releaseAll() (clearCache) lets every thread drop its buffers; each does so at its next use.
class Scratch {
public:
    static constexpr int slotCount = 8;
    // A buffer of at least `count` floats in this thread's slot; its contents are undefined.
    static float* floats(int slot, size_t count);
    static void releaseAll();
};

} // namespace glintra::runtime
