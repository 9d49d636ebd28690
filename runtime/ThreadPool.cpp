#include "runtime/ThreadPool.h"

#include "runtime/Scratch.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GLINTRA_PAUSE() _mm_pause()
#else
#define GLINTRA_PAUSE() std::this_thread::yield()
#endif

namespace glintra::runtime {

namespace {

thread_local bool insideJob = false;

// A fraction of a millisecond of spinning before a worker goes to sleep.
constexpr int spinRounds = 4000;
// Pieces per thread: enough to even out threads that start late or run slow.
constexpr int64_t piecesPerThread = 4;

} // namespace

ThreadPool::ThreadPool(int threads)
{
    const int count = std::max(1, threads);
    for (int i = 1; i < count; ++i)
        workers_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        epoch_.fetch_add(1);
    }
    wake_.notify_all();
    for (auto& worker : workers_)
        worker.join();
}

void ThreadPool::work(Job& job)
{
    insideJob = true;
    for (int64_t i = job.next.fetch_add(1, std::memory_order_relaxed); i < job.pieces;
         i = job.next.fetch_add(1, std::memory_order_relaxed)) {
        (*job.piece)(i);
        job.done.fetch_add(1, std::memory_order_release);
    }
    insideJob = false;
}

void ThreadPool::workerLoop()
{
    uint64_t seen = 0;
    for (;;) {
        uint64_t current = epoch_.load(std::memory_order_acquire);
        for (int spin = 0; current == seen && spin < spinRounds; ++spin) {
            GLINTRA_PAUSE();
            current = epoch_.load(std::memory_order_acquire);
        }
        // About to sleep: a good moment to let go of scratch memory that clearCache released.
        if (current == seen) Scratch::releaseStale();
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            if (current == seen) wake_.wait(lock, [&] { return epoch_.load(std::memory_order_acquire) != seen; });
            if (stopping_) return;
            seen = epoch_.load(std::memory_order_acquire);
            job = job_;
        }
        // The job's function is only touched for a piece still unclaimed, and the caller
        // waits for every claimed piece, so a late worker never reaches a finished call.
        if (job) work(*job);
    }
}

void ThreadPool::dispatch(int64_t pieces, const std::function<void(int64_t)>& piece)
{
    if (workers_.empty() || insideJob || pieces <= 1) {
        for (int64_t i = 0; i < pieces; ++i)
            piece(i);
        return;
    }
    std::lock_guard dispatchLock(dispatchMutex_);
    auto job = std::make_shared<Job>();
    job->piece = &piece;
    job->pieces = pieces;
    {
        std::lock_guard lock(mutex_);
        job_ = job;
        epoch_.fetch_add(1, std::memory_order_acq_rel);
    }
    wake_.notify_all();
    work(*job);
    for (int spin = 0; job->done.load(std::memory_order_acquire) != pieces; ++spin) {
        if (spin < spinRounds)
            GLINTRA_PAUSE();
        else
            std::this_thread::yield();
    }
    std::lock_guard lock(mutex_);
    if (job_ == job) job_.reset();
}

void ThreadPool::run(const std::function<void(int)>& job)
{
    const std::function<void(int64_t)> piece = [&](int64_t index) { job(static_cast<int>(index)); };
    dispatch(size(), piece);
}

void ThreadPool::parallelFor(int64_t count, const std::function<void(int64_t, int64_t)>& body, int64_t grain)
{
    if (count <= 0) return;
    grain = std::max<int64_t>(1, grain);
    const int64_t units = (count + grain - 1) / grain;
    const int64_t pieces = std::min<int64_t>(units, size() * piecesPerThread);
    if (pieces <= 1 || insideJob || workers_.empty()) {
        body(0, count);
        return;
    }
    const std::function<void(int64_t)> piece = [&](int64_t index) {
        const int64_t begin = std::min(count, units * index / pieces * grain);
        const int64_t end = std::min(count, units * (index + 1) / pieces * grain);
        if (begin < end) body(begin, end);
    };
    dispatch(pieces, piece);
}

ThreadPool& ThreadPool::global()
{
    static ThreadPool pool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    return pool;
}

} // namespace glintra::runtime
