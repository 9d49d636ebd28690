#include "runtime/Scratch.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace glintra::runtime {

namespace {

std::atomic<uint64_t> releaseEpoch { 0 };

struct Slot {
    uint64_t epoch = 0;
    std::vector<float> buffer;
};

thread_local std::array<Slot, Scratch::slotCount> slots;

} // namespace

float* Scratch::floats(int slot, size_t count)
{
    Slot& entry = slots[static_cast<size_t>(slot)];
    const uint64_t epoch = releaseEpoch.load(std::memory_order_relaxed);
    if (entry.epoch != epoch) {
        std::vector<float>().swap(entry.buffer);
        entry.epoch = epoch;
    }
    if (entry.buffer.size() < count) entry.buffer.resize(count);
    return entry.buffer.data();
}

void Scratch::releaseAll()
{
    releaseEpoch.fetch_add(1, std::memory_order_relaxed);
    releaseStale();
}

void Scratch::releaseStale()
{
    const uint64_t epoch = releaseEpoch.load(std::memory_order_relaxed);
    for (Slot& entry : slots)
        if (entry.epoch != epoch) {
            std::vector<float>().swap(entry.buffer);
            entry.epoch = epoch;
        }
}

} // namespace glintra::runtime
