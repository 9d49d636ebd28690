#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace glintra::runtime {

// Buffers of megabytes (activations, workspaces, pixel arrays) straight from the system: a block
// of at least kLargeBlockBytes is its own mapping, 2 MB aligned and marked for transparent huge
// pages, and goes back to the system when freed. Through malloc such blocks stayed in the
// threads' heaps after use (the resident size grew from one description to the next), and every
// fresh 4 KB page cost a fault when first written (tens of thousands per description).
// Smaller blocks come from operator new, 64-byte aligned.
inline constexpr size_t kLargeBlockBytes = size_t { 2 } << 20;

void* largeAllocate(size_t bytes);
void largeFree(void* block, size_t bytes); // bytes as given to largeAllocate

// For containers. Elements are default-initialised, so a resize leaves numbers unwritten (as
// make_unique_for_overwrite does) and room nobody touches is not resident.
template <typename T> struct LargeAllocator {
    using value_type = T;

    LargeAllocator() = default;
    template <typename U> LargeAllocator(const LargeAllocator<U>&) noexcept { }

    T* allocate(size_t count)
    {
        if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(largeAllocate(count * sizeof(T)));
    }
    void deallocate(T* block, size_t count) noexcept { largeFree(block, count * sizeof(T)); }

    template <typename U, typename... Arguments> void construct(U* at, Arguments&&... arguments)
    {
        if constexpr (sizeof...(Arguments) == 0)
            ::new (static_cast<void*>(at)) U;
        else
            ::new (static_cast<void*>(at)) U(static_cast<Arguments&&>(arguments)...);
    }

    template <typename U> bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
};

template <typename T> using LargeVector = std::vector<T, LargeAllocator<T>>;

} // namespace glintra::runtime
