#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace glintra::runtime {

// A fixed set of worker threads for the kernels. Workers spin briefly between jobs (a decode
// step runs hundreds of short parallel loops) and then sleep. A loop started from inside a
// job runs on the calling thread alone.
class ThreadPool {
public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls job(worker) once for every worker index 0 … size()-1, the caller being worker 0.
    void run(const std::function<void(int worker)>& job);

    // Splits [0, count) into size() contiguous ranges (multiples of `grain` but the last)
    // and calls body(begin, end) for each non-empty one.
    void parallelFor(int64_t count, const std::function<void(int64_t begin, int64_t end)>& body, int64_t grain = 1);

    // One pool for the whole process, with as many threads as the machine has cores.
    static ThreadPool& global();

private:
    void workerLoop(int index);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void(int)>* job_ = nullptr;
    std::atomic<uint64_t> epoch_ { 0 };
    std::atomic<int> pending_ { 0 };
    std::atomic<bool> stopping_ { false };
    std::mutex runMutex_;
};

} // namespace glintra::runtime
