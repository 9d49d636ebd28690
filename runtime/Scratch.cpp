#include "runtime/Scratch.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace glintra::runtime {

namespace {

std::atomic<uint64_t> releaseEpoch { 0 };

struct ThreadBuffers {
    uint64_t epoch = 0;
    std::array<std::vector<float>, Scratch::slotCount> slots;
};

thread_local ThreadBuffers buffers;

} // namespace

float* Scratch::floats(int slot, size_t count)
{
    uint64_t epoch = releaseEpoch.load(std::memory_order_relaxed);
    if (buffers.epoch != epoch) {
        for (auto& buffer : buffers.slots)
            std::vector<float>().swap(buffer);
        buffers.epoch = epoch;
    }
    auto& buffer = buffers.slots[static_cast<size_t>(slot)];
    if (buffer.size() < count) buffer.resize(count);
    return buffer.data();
}

void Scratch::releaseAll()
{
    releaseEpoch.fetch_add(1, std::memory_order_relaxed);
    for (auto& buffer : buffers.slots)
        std::vector<float>().swap(buffer);
}

} // namespace glintra::runtime
