#pragma once

#include "ui/AnimationClock.h"

#include <algorithm>
#include <vector>

namespace glintra::test {

// A clock that stands still until the test moves it; due tasks run in time order
// (tasks due at the same moment in the order they were scheduled).
class ManualClock : public AnimationClock {
public:
    double now() const override { return now_; }

    TaskId schedule(double delay, std::function<void()> task) override
    {
        tasks_.push_back({ now_ + delay, nextId_, std::move(task) });
        return nextId_++;
    }

    void cancel(TaskId id) override
    {
        std::erase_if(tasks_, [id](const Task& task) { return task.id == id; });
    }

    void advanceTo(double time)
    {
        for (;;) {
            auto due = std::min_element(tasks_.begin(), tasks_.end(),
                [](const Task& a, const Task& b) { return a.due < b.due || (a.due == b.due && a.id < b.id); });
            if (due == tasks_.end() || due->due > time + 1e-9) break;
            Task task = std::move(*due);
            tasks_.erase(due);
            now_ = std::max(now_, task.due);
            task.run();
        }
        now_ = std::max(now_, time);
    }

    void advance(double seconds) { advanceTo(now_ + seconds); }
    std::size_t pendingTasks() const { return tasks_.size(); }

private:
    struct Task {
        double due;
        TaskId id;
        std::function<void()> run;
    };
    double now_ = 0.0;
    TaskId nextId_ = 1;
    std::vector<Task> tasks_;
};

} // namespace glintra::test
