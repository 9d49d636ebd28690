/*
 * Implements the clock with real time: now counts seconds from construction, and each scheduled
 * task gets its own single-shot timer owned by context_ and listed in pending_ under a fresh id
 * until it fires or is cancelled.
 */
#include "ui/AnimationClock.h"

#include <QTimer>

#include <cmath>

namespace glintra {

SystemAnimationClock::SystemAnimationClock() { elapsed_.start(); }

SystemAnimationClock::~SystemAnimationClock() = default;

double SystemAnimationClock::now() const { return static_cast<double>(elapsed_.nsecsElapsed()) / 1e9; }

AnimationClock::TaskId SystemAnimationClock::schedule(double delay, std::function<void()> task)
{
    const TaskId id = nextId_++;
    auto* timer = new QTimer(&context_);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, &context_, [this, id, timer, task = std::move(task)] {
        // The entry is removed before the task runs, so cancelling that id from within the task
        // does nothing.
        pending_.remove(id);
        timer->deleteLater();
        task();
    });
    pending_.insert(id, timer);
    // Negative delays count as 0; 0.0166 s rounds to 17 ms.
    timer->start(static_cast<int>(std::lround(std::max(0.0, delay) * 1000.0)));
    return id;
}

void SystemAnimationClock::cancel(TaskId id)
{
    if (QTimer* timer = pending_.take(id)) {
        timer->stop();
        timer->deleteLater();
    }
}

} // namespace glintra
