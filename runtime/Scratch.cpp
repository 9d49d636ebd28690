/*
 * Gives each thread one reusable workspace per Buffer kind, grown on demand and never shrunk while
 * held. A process-wide release counter marks every thread's buffers stale. A stale buffer is freed
 * when its own thread next takes it, or when that thread calls releaseStale while not holding it.
 */
#include "runtime/Scratch.h"

#include "runtime/LargeBuffer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace glintra::runtime {

namespace {

std::atomic<uint64_t> releaseEpoch { 0 };

struct Slot {
    uint64_t epoch = 0;
    bool held = false;
    LargeVector<float> buffer;
};

thread_local std::array<Slot, Scratch::bufferCount> slots;

} // namespace

void* Scratch::take(Buffer buffer, size_t bytes)
{
    Slot& entry = slots[static_cast<size_t>(buffer)];
    if (entry.held)
        throw std::logic_error("scratch buffer " + std::to_string(static_cast<int>(buffer))
            + " taken again on a thread that still holds it");
    const uint64_t epoch = releaseEpoch.load(std::memory_order_relaxed);
    // Stale since the last release: free the old memory first, so the slot regrows only to this
    // request's size.
    if (entry.epoch != epoch) {
        LargeVector<float>().swap(entry.buffer);
        entry.epoch = epoch;
    }
    // Bytes round up to whole floats: 10 bytes need 3.
    const size_t count = (bytes + sizeof(float) - 1) / sizeof(float);
    if (entry.buffer.size() < count) entry.buffer.resize(count);
    entry.held = true;
    return entry.buffer.data();
}

void Scratch::give(Buffer buffer) { slots[static_cast<size_t>(buffer)].held = false; }

void Scratch::releaseAll()
{
    releaseEpoch.fetch_add(1, std::memory_order_relaxed);
    releaseStale();
}

void Scratch::releaseStale()
{
    const uint64_t epoch = releaseEpoch.load(std::memory_order_relaxed);
    for (Slot& entry : slots)
        if (entry.epoch != epoch && !entry.held) {
            LargeVector<float>().swap(entry.buffer);
            entry.epoch = epoch;
        }
}

} // namespace glintra::runtime
