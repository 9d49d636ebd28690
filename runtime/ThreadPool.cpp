/*
 * Runs a function over numbered pieces on fixed worker threads plus the calling thread. dispatch
 * publishes a job by storing the piece function, resetting done_ and writing a new epoch with the
 * piece count into claim_. Every thread then claims pieces through work() until none are left, and
 * dispatch spins until done_ reaches the count. Workers spin on the epoch and then sleep on wake_,
 * counted in sleepers_, so dispatch takes the mutex only when someone sleeps.
 */
#include "runtime/ThreadPool.h"

#include "runtime/Scratch.h"

#include <algorithm>
#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// On x86 the pause instruction eases a spinning core; elsewhere the thread yields instead.
#define GLINTRA_PAUSE() _mm_pause()
#else
#define GLINTRA_PAUSE() std::this_thread::yield()
#endif

namespace glintra::runtime {

namespace {

// Set while this thread runs pieces, so a loop started from inside one runs inline instead of
// replacing the job being worked.
thread_local bool insideJob = false;

// A fraction of a millisecond of spinning before a worker goes to sleep.
constexpr int kSpinRounds = 4000;
// Pieces per thread: enough to even out threads that start late or run slow.
constexpr int64_t kPiecesPerThread = 4;
// The job word has 16 bits for the piece count.
constexpr int64_t kMaximumPieces = 0xffff;

} // namespace

ThreadPool::ThreadPool(int threads)
{
    const int count = std::max(1, threads);
    for (int i = 1; i < count; ++i)
        workers_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool()
{
    stopping_.store(true);
    {
        std::lock_guard lock(mutex_);
        // Notifying under mutex_ means a worker between its predicate check and its wait cannot
        // miss the stop.
        wake_.notify_all();
    }
    for (auto& worker : workers_)
        worker.join();
}

void ThreadPool::work(uint32_t epoch)
{
    insideJob = true;
    uint64_t current = claim_.load(std::memory_order_acquire);
    for (;;) {
        // The low 16 bits are the next piece and bits 16 to 31 the count; stop once the epoch has
        // moved on or every piece is claimed.
        const int64_t next = static_cast<int64_t>(current & 0xffff);
        if (static_cast<uint32_t>(current >> 32) != epoch || next >= static_cast<int64_t>((current >> 16) & 0xffff))
            break;
        if (!claim_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        (*piece_.load(std::memory_order_relaxed))(next);
        // Counted only after the piece returns; the release pairs with dispatch's acquire load, so
        // the piece's writes are visible once dispatch returns.
        done_.fetch_add(1, std::memory_order_release);
        current = claim_.load(std::memory_order_acquire);
    }
    insideJob = false;
}

void ThreadPool::workerLoop()
{
    uint32_t seen = 0;
    const auto epochOf = [this] { return static_cast<uint32_t>(claim_.load(std::memory_order_seq_cst) >> 32); };
    for (;;) {
        uint32_t current = epochOf();
        for (int spin = 0; current == seen && spin < kSpinRounds; ++spin) {
            GLINTRA_PAUSE();
            current = epochOf();
        }
        if (current == seen) {
            // About to sleep: a good moment to let go of scratch memory that clearCache released.
            Scratch::releaseStale();
            std::unique_lock lock(mutex_);
            // Registered under mutex_ before the predicate reads the epoch. dispatch stores the
            // epoch before it reads sleepers_, both seq_cst, so either it sees this sleeper and
            // notifies, or the predicate sees the new epoch.
            sleepers_.fetch_add(1);
            wake_.wait(lock, [&] { return stopping_.load() || epochOf() != seen; });
            sleepers_.fetch_sub(1);
            current = epochOf();
        }
        if (stopping_.load()) return;
        seen = current;
        work(seen);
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
    piece_.store(&piece, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    const uint32_t epoch = ++epoch_;
    claim_.store(pack(epoch, pieces, 0), std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }
    work(epoch);
    // piece_ points at the caller's function, so dispatch must not return before every claimed
    // piece has finished.
    for (int spin = 0; done_.load(std::memory_order_acquire) != pieces; ++spin) {
        if (spin < kSpinRounds)
            GLINTRA_PAUSE();
        else
            std::this_thread::yield();
    }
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
    // Capped by the 16-bit count field. Example: count 100, grain 1 and two threads give 8 pieces;
    // piece 0 covers [0, 12) and piece 1 covers [12, 25).
    const int64_t pieces = std::min<int64_t>({ units, size() * kPiecesPerThread, kMaximumPieces });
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

namespace {
// The CPUs this process may run on: a container or taskset can allow fewer than the machine
// has, and more workers than CPUs would only take turns (and spin against each other).
int usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}
} // namespace

ThreadPool& ThreadPool::global()
{
    static ThreadPool pool(usableCpus());
    return pool;
}

} // namespace glintra::runtime
