#include "runtime/LargeBuffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace glintra::runtime {

namespace {

constexpr size_t kSmallAlignment = 64;

size_t mappedLength(size_t bytes) { return (bytes + kLargeBlockBytes - 1) / kLargeBlockBytes * kLargeBlockBytes; }

} // namespace

void* largeAllocate(size_t bytes)
{
    if (bytes < kLargeBlockBytes) return ::operator new (bytes == 0 ? 1 : bytes, std::align_val_t { kSmallAlignment });
    const size_t length = mappedLength(bytes);
    // Mapped one huge page longer, then trimmed to an aligned start, so that every 2 MB of the
    // block can be one page.
    void* mapped = mmap(nullptr, length + kLargeBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kLargeBlockBytes - 1) / kLargeBlockBytes * kLargeBlockBytes;
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t end = start + length + kLargeBlockBytes;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    // Without huge pages the block still works, only with more faults.
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void largeFree(void* block, size_t bytes)
{
    if (!block) return;
    if (bytes < kLargeBlockBytes) {
        ::operator delete (block, std::align_val_t { kSmallAlignment });
        return;
    }
    munmap(block, mappedLength(bytes));
}

} // namespace glintra::runtime
