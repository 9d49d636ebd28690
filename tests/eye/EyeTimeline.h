#pragma once

#include "tests/eye/ManualClock.h"

#include <QAnimationDriver>
#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace glintra::test {

// Drives Qt's animations by hand: time stands still until the test moves it.
class ManualAnimationDriver : public QAnimationDriver {
public:
    ManualAnimationDriver() { install(); }
    ~ManualAnimationDriver() override { uninstall(); }

    // Milliseconds since the animation system last started this driver.
    qint64 elapsed() const override { return now_ - startedAt_; }

    // Animations move only while the animation system runs the driver.
    void advanceTo(qint64 ms)
    {
        now_ = ms;
        if (isRunning()) advance();
    }

protected:
    void start() override
    {
        startedAt_ = now_;
        QAnimationDriver::start();
    }

private:
    qint64 now_ = 0;
    qint64 startedAt_ = 0;
};

// One timeline for the eye: the steps of its schedule (on a manual clock) and the
// drawing's animations (QML's, on a manual driver), moved together a millisecond at a
// time. At each millisecond the animations move first; steps due then take over from
// the values they show.
class EyeTimeline {
public:
    ManualClock& clock() { return clock_; }

    double now() const { return clock_.now(); }
    std::size_t pendingTasks() const { return clock_.pendingTasks(); }

    void advance(double seconds) { advanceTo(now() + seconds); }

    void advanceTo(double seconds)
    {
        settle();
        // Steps due at the millisecond the animations already stand at.
        clock_.advanceTo(std::max(now(), double(ms_) / 1000.0));
        const auto target = std::llround(seconds * 1000.0);
        while (ms_ < target) {
            settle();
            ++ms_;
            driver_.advanceTo(ms_);
            clock_.advanceTo(std::min(double(ms_) / 1000.0, seconds));
        }
        settle();
        clock_.advanceTo(seconds);
    }

private:
    // Animations started since the last tick join the animation timer before the next.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::sendPostedEvents();
    }

    ManualClock clock_;
    ManualAnimationDriver driver_;
    qint64 ms_ = 0;
};

} // namespace glintra::test
