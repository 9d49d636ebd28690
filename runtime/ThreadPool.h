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
    struct Job {
        const std::function<void(int64_t)>* piece = nullptr;
        int64_t pieces = 0;
        std::atomic<int64_t> next { 0 };
        std::atomic<int64_t> done { 0 };
    };
    void workerLoop();
    void dispatch(int64_t pieces, const std::function<void(int64_t)>& piece);
    static void work(Job& job);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<Job> job_;
    std::atomic<uint64_t> epoch_ { 0 };
    bool stopping_ = false;
    std::mutex dispatchMutex_;
};

} // namespace glintra::runtime
