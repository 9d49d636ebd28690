/*
 * Interpolates a number between two values along an easing curve, with time always passed in by
 * the caller. animate restarts from whatever valueAt returns at that moment, so an interruption
 * never jumps, and set ends any motion at once.
 */
#include "ui/AnimatedValue.h"

#include <QPointF>

namespace glintra {
namespace {
QEasingCurve bezier(double x1, double y1, double x2, double y2)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1.0, 1.0));
    return curve;
}
} // namespace

QEasingCurve easeInOutCurve()
{
    static const QEasingCurve curve = bezier(0.42, 0.0, 0.58, 1.0);
    return curve;
}

QEasingCurve easeOutCurve()
{
    static const QEasingCurve curve = bezier(0.0, 0.0, 0.58, 1.0);
    return curve;
}

AnimatedValue::AnimatedValue(double initial)
    : from_(initial)
    , to_(initial)
{
}

double AnimatedValue::valueAt(double time) const
{
    if (duration_ <= 0.0 || time >= start_ + duration_) return to_;
    if (time <= start_) return from_;
    // From 0 to 10, starting at 1 for 2 s, time 2 gives progress 0.5, which the symmetric
    // ease-in-out curve keeps at 0.5, so the value is 5.
    const double progress = curve_.valueForProgress((time - start_) / duration_);
    return from_ + (to_ - from_) * progress;
}

void AnimatedValue::animate(double target, double now, double duration, const QEasingCurve& curve)
{
    from_ = valueAt(now);
    to_ = target;
    start_ = now;
    duration_ = duration;
    curve_ = curve;
}

void AnimatedValue::set(double value)
{
    from_ = to_ = value;
    duration_ = 0.0;
}

} // namespace glintra
