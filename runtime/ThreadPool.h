#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace glintra::runtime {

// A fixed set of worker threads for the kernels. A loop is cut into more pieces than there are
// threads and every thread, the caller included, takes pieces until none are left, so a
// worker the system has not scheduled yet holds nobody up. Workers spin briefly between jobs
// (a decode step runs hundreds of short loops) and then sleep. A loop started from inside a
// job runs on the calling thread alone.
class ThreadPool {
public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls job(index) once for every index 0 … size()-1, on whichever threads are free.
    void run(const std::function<void(int index)>& job);

    // Splits [0, count) into contiguous ranges (multiples of `grain` but the last) and calls
    // body(begin, end) for each non-empty one.
    void parallelFor(int64_t count, const std::function<void(int64_t begin, int64_t end)>& body, int64_t grain = 1);

    // One pool for the whole process, with as many threads as the machine has cores.
    static ThreadPool& global();

private:
    // The current job is one word: dispatch number (32 bits), piece count and next unclaimed
    // piece (16 bits each). A piece is claimed by a compare-and-swap that also checks the
    // dispatch number, so a worker that wakes up late never touches a newer job by mistake.
    static uint64_t pack(uint32_t epoch, int64_t pieces, int64_t next)
    {
        return uint64_t { epoch } << 32 | static_cast<uint64_t>(pieces) << 16 | static_cast<uint64_t>(next);
    }
    void workerLoop();
    void dispatch(int64_t pieces, const std::function<void(int64_t)>& piece);
    void work(uint32_t epoch);

    std::vector<std::thread> workers_;
    std::atomic<const std::function<void(int64_t)>*> piece_ { nullptr };
    std::atomic<uint64_t> claim_ { 0 };
    std::atomic<int64_t> done_ { 0 };
    uint32_t epoch_ = 0; // the dispatcher's own count, under dispatchMutex_
    std::atomic<int> sleepers_ { 0 };
    std::atomic<bool> stopping_ { false };
    std::mutex mutex_;
    std::condition_variable wake_;
    std::mutex dispatchMutex_;
};

} // namespace glintra::runtime
