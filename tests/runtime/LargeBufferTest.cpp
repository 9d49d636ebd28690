/*
 * Tests `largeAllocate`/`largeFree` and `LargeVector`. It checks alignment and that a block is
 * writable to its last byte, then uses `mincore` to check two things: that pages of a large block
 * become resident only when written, and that they are unmapped after the block is freed. Last, a
 * `LargeVector` must keep its values when `resize` takes it past the large-block threshold.
 */
#include "runtime/LargeBuffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace glintra::runtime;

namespace {

const size_t pageBytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Whether the page at `address` is mapped (mincore fails with ENOMEM on an unmapped range) and,
// if so, resident.
enum class PageState { unmapped, absent, resident };
PageState stateOf(const void* address)
{
    // `mincore` needs a page-aligned start, so the address is rounded down to the start of its
    // page.
    const auto page = reinterpret_cast<uintptr_t>(address) / pageBytes * pageBytes;
    unsigned char resident = 0;
    if (mincore(reinterpret_cast<void*>(page), pageBytes, &resident) != 0)
        return errno == ENOMEM ? PageState::unmapped : PageState::absent;
    return (resident & 1) ? PageState::resident : PageState::absent;
}

} // namespace

TEST(LargeBuffer, BlocksAreAlignedAndWritableToTheirLastByte)
{
    for (const size_t bytes :
        { size_t { 1 }, size_t { 1000 }, kLargeBlockBytes - 1, kLargeBlockBytes, 3 * kLargeBlockBytes + 5 }) {
        SCOPED_TRACE(bytes);
        auto* block = static_cast<unsigned char*>(largeAllocate(bytes));
        // Requests below `kLargeBlockBytes` must be 64-byte aligned; larger ones must be aligned
        // to `kLargeBlockBytes` itself.
        const size_t alignment = bytes < kLargeBlockBytes ? 64 : kLargeBlockBytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
        std::memset(block, 0x5a, bytes);
        EXPECT_EQ(block[bytes - 1], 0x5a);
        largeFree(block, bytes);
    }
}

TEST(LargeBuffer, ALargeBlockIsResidentOnlyWhereWrittenAndGoesBackWhenFreed)
{
    const size_t bytes = 8 * kLargeBlockBytes;
    auto* block = static_cast<unsigned char*>(largeAllocate(bytes));
    // Right after allocation, the last page is mapped but was never touched, so it must not be
    // resident yet.
    EXPECT_EQ(stateOf(block + bytes - 1), PageState::absent);
    block[0] = 1;
    EXPECT_EQ(stateOf(block), PageState::resident);
    EXPECT_EQ(stateOf(block + bytes - 1), PageState::absent);
    largeFree(block, bytes);
    // After `largeFree`, both ends must be unmapped, not merely dropped from memory.
    EXPECT_EQ(stateOf(block), PageState::unmapped);
    EXPECT_EQ(stateOf(block + bytes - 1), PageState::unmapped);
}

TEST(LargeBuffer, AVectorKeepsItsValuesWhenItGrowsOverTheThreshold)
{
    LargeVector<int32_t> values(1000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int32_t>(i);
    values.resize(kLargeBlockBytes); // four times the threshold in bytes: a mapping of its own
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(values[i], static_cast<int32_t>(i));
    values.back() = -1;
    EXPECT_EQ(values.back(), -1);
    LargeVector<int32_t>().swap(values);
}
