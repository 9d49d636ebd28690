#pragma once

#include <QEasingCurve>

namespace glintra {

// The timing curves the eye uses, as cubic Béziers from (0, 0) to (1, 1).
QEasingCurve easeInOutCurve();
QEasingCurve easeOutCurve();

// A number that moves from the value shown to a target along a timing curve.
// A new animation takes over from whatever is shown at its start, also mid-way.
class AnimatedValue {
public:
    explicit AnimatedValue(double initial = 0.0);

    double valueAt(double time) const;
    double target() const { return to_; }
    bool isMoving(double time) const { return time < start_ + duration_; }

    void animate(double target, double now, double duration, const QEasingCurve& curve);
    void set(double value);

private:
    double from_;
    double to_;
    double start_ = 0.0;
    double duration_ = 0.0;
    QEasingCurve curve_;
};

} // namespace glintra
