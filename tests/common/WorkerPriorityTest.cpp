// Background threads lower their own priority, once, and leave every other thread alone.
#include "common/WorkerPriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace glintra {
namespace {

int ownNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(WorkerPriorityTest, AWorkerLowersItsOwnPriorityOnceAndNoOtherThreads)
{
    const int before = ownNice();
    int first = 0, second = 0, started = 0;
    std::thread worker([&] {
        lowerWorkerPriority();
        first = ownNice();
        lowerWorkerPriority();
        second = ownNice();
        // A thread the worker starts inherits its priority.
        std::thread([&] { started = ownNice(); }).join();
    });
    worker.join();
    EXPECT_EQ(first, std::min(19, before + 5));
    EXPECT_EQ(second, first);
    EXPECT_EQ(started, first);
    EXPECT_EQ(ownNice(), before);
}

} // namespace
} // namespace glintra
