#include "runtime/ThreadPool.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GLINTRA_PAUSE() _mm_pause()
#else
#define GLINTRA_PAUSE() std::this_thread::yield()
#endif

namespace glintra::runtime {

namespace {

thread_local bool insideJob = false;

// About a millisecond of spinning before a worker goes to sleep.
constexpr int spinRounds = 20000;

} // namespace

ThreadPool::ThreadPool(int threads)
{
    const int count = std::max(1, threads);
    for (int i = 1; i < count; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        epoch_.fetch_add(1);
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ThreadPool::workerLoop(int index)
{
    uint64_t seen = 0;
    for (;;) {
        uint64_t current = epoch_.load(std::memory_order_acquire);
        for (int spin = 0; current == seen && spin < spinRounds; ++spin) {
            GLINTRA_PAUSE();
            current = epoch_.load(std::memory_order_acquire);
        }
        if (current == seen) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return epoch_.load(std::memory_order_acquire) != seen; });
            current = epoch_.load(std::memory_order_acquire);
        }
        seen = current;
        if (stopping_) return;
        insideJob = true;
        (*job_)(index);
        insideJob = false;
        pending_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void ThreadPool::run(const std::function<void(int)>& job)
{
    if (workers_.empty() || insideJob) {
        for (int i = 0; i < size(); ++i) job(i);
        return;
    }
    std::lock_guard runLock(runMutex_);
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        pending_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
        epoch_.fetch_add(1, std::memory_order_acq_rel);
    }
    wake_.notify_all();
    insideJob = true;
    job(0);
    insideJob = false;
    while (pending_.load(std::memory_order_acquire) != 0) GLINTRA_PAUSE();
}

void ThreadPool::parallelFor(int64_t count, const std::function<void(int64_t, int64_t)>& body, int64_t grain)
{
    if (count <= 0) return;
    grain = std::max<int64_t>(1, grain);
    const int64_t units = (count + grain - 1) / grain;
    const int64_t parts = std::min<int64_t>(units, size());
    if (parts <= 1 || insideJob) {
        body(0, count);
        return;
    }
    run([&](int worker) {
        if (worker >= parts) return;
        const int64_t begin = std::min(count, units * worker / parts * grain);
        const int64_t end = std::min(count, units * (worker + 1) / parts * grain);
        if (begin < end) body(begin, end);
    });
}

ThreadPool& ThreadPool::global()
{
    static ThreadPool pool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    return pool;
}

} // namespace glintra::runtime
