#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>

#include <functional>

class QTimer;

namespace glintra {

// Time and delayed work for animations. The eye runs on the real clock; tests
// put a manual clock in its place and move time forward by hand.
class AnimationClock {
public:
    using TaskId = quint64;

    virtual ~AnimationClock() = default;

    // Seconds since an arbitrary, fixed start.
    virtual double now() const = 0;
    // Runs `task` once, `delay` seconds from now, on the main thread.
    virtual TaskId schedule(double delay, std::function<void()> task) = 0;
    // Drops a scheduled task that has not run yet; unknown ids are ignored.
    virtual void cancel(TaskId id) = 0;
};

// The real clock: a monotonic timer and one-shot QTimers.
class SystemAnimationClock : public AnimationClock {
public:
    SystemAnimationClock();
    ~SystemAnimationClock() override;

    double now() const override;
    TaskId schedule(double delay, std::function<void()> task) override;
    void cancel(TaskId id) override;

private:
    QElapsedTimer elapsed_;
    QObject context_; // owns the pending timers
    QHash<TaskId, QTimer*> pending_;
    TaskId nextId_ = 1;
};

} // namespace glintra
