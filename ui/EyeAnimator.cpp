/*
 * Turns the properties QML sets into the eye's state and runs the busy cycle on an AnimationClock,
 * either the one set for new animators or a real clock of its own. Each setter stores a changed
 * value and emits its own signal plus stateChanged, from which hover, click pulse, activity and
 * tint are read. The batch and regenerating setters also call busyChanged. busyChanged does
 * nothing until componentComplete; after that it stops the cycle and restarts it while busy. Each
 * cycle emits busyValueMoved for the drawing at once and at fixed delays, then schedules its
 * successor after cycleLength seconds.
 */
#include "ui/EyeAnimator.h"

#include <QPointer>

namespace glintra {
namespace {

constexpr double clickPulse = 0.1;
constexpr double stepDuration = 1.2;
constexpr double stopDuration = 0.5;
constexpr double cycleLength = 2.4;
constexpr double iris3Delay = 0.6;
constexpr double iris2Delay = 1.2;
constexpr double pupilDelay = 1.2;
constexpr double irisDelay = 1.8;
constexpr double dimmedIris = 0.2;

using enum EyeAnimator::BusyValue;

// Read only by the constructor, so changing it leaves existing animators on their clock. It is
// never owned here, and a set clock must outlive the animators built on it.
AnimationClock* clockForNewAnimators = nullptr;

} // namespace

EyeAnimator::EyeAnimator(QObject* parent)
    : QObject(parent)
{
    if (clockForNewAnimators) {
        clock_ = clockForNewAnimators;
    } else {
        ownClock_ = std::make_unique<SystemAnimationClock>();
        clock_ = ownClock_.get();
    }
}

EyeAnimator::~EyeAnimator()
{
    // Only the chaining task is cancelled; step tasks still pending hold a QPointer and do nothing
    // once this object is gone.
    if (irisAnimationTimer_) clock_->cancel(*irisAnimationTimer_);
}

void EyeAnimator::setClockForNewAnimators(AnimationClock* clock) { clockForNewAnimators = clock; }

// Until componentComplete, setters still emit their signals, but busyChanged neither starts nor
// stops a cycle.
void EyeAnimator::classBegin() { completed_ = false; }

// The first values are the state at first display, not changes to react to.
void EyeAnimator::componentComplete() { completed_ = true; }

void EyeAnimator::setModelLoaded(bool loaded)
{
    if (modelLoaded_ == loaded) return;
    modelLoaded_ = loaded;
    Q_EMIT modelLoadedChanged();
    Q_EMIT stateChanged();
}

void EyeAnimator::setDragOver(bool over)
{
    if (dragOver_ == over) return;
    dragOver_ = over;
    Q_EMIT dragOverChanged();
    Q_EMIT stateChanged();
}

void EyeAnimator::setProcessingQueue(bool processing)
{
    if (processingQueue_ == processing) return;
    processingQueue_ = processing;
    Q_EMIT processingQueueChanged();
    busyChanged();
    Q_EMIT stateChanged();
}

void EyeAnimator::setRegeneratingId(const QString& id)
{
    if (regeneratingId_ == id) return;
    regeneratingId_ = id;
    Q_EMIT regeneratingIdChanged();
    busyChanged();
    Q_EMIT stateChanged();
}

void EyeAnimator::setPointerInside(bool inside)
{
    if (pointerInside_ == inside) return;
    pointerInside_ = inside;
    // Only pointer moves decide the hover: a pointer that came in before a batch
    // keeps the eye active until it leaves.
    hovering_ = inside && !processingQueue_;
    Q_EMIT pointerInsideChanged();
    Q_EMIT stateChanged();
}

void EyeAnimator::click()
{
    if (!modelLoaded_) return;
    clicked_ = true;
    Q_EMIT stateChanged();
    QPointer<EyeAnimator> self(this);
    // Each click schedules its own reset. With clicks at 0 s and 0.05 s, the first reset ends the
    // pulse at 0.1 s, not at 0.15 s.
    clock_->schedule(clickPulse, [self] {
        if (!self) return;
        self->clicked_ = false;
        Q_EMIT self->stateChanged();
    });
    Q_EMIT clicked();
}

bool EyeAnimator::isEyeActive() const
{
    if (!modelLoaded_) return false;
    // The hover flag already leaves out a pointer that entered during a batch.
    return dragOver_ || hovering_ || clicked_;
}

EyeAnimator::Tint EyeAnimator::tint() const
{
    // The drag check comes first, so dragging over an eye whose model has not loaded shows blue,
    // not gray.
    if (dragOver_) return Tint::Blue;
    if (!modelLoaded_) return Tint::Gray;
    return Tint::Accent;
}

void EyeAnimator::startIrisAnimation()
{
    // One cycle from t=0: all irises dim to 0.2 and the pupil group goes to 1 over 1.2 s. Iris3
    // returns at 0.6 s, iris2 returns and the pupil group goes to 0 at 1.2 s, the iris returns at
    // 1.8 s, and the next cycle starts at 2.4 s.
    move({ IrisOpacity, Iris2Opacity, Iris3Opacity }, dimmedIris, stepDuration);
    move({ PupilScale, GlareScale, GlareOffset, PupilRotation }, 1.0, stepDuration);

    // The delayed steps are never cancelled: they run even after a stop.
    QPointer<EyeAnimator> self(this);
    // Wraps each step so that it acts on the animator only while it still exists.
    auto step = [self](auto body) {
        return [self, body] {
            if (self) body(*self);
        };
    };
    clock_->schedule(iris3Delay, step([](EyeAnimator& eye) { eye.move({ Iris3Opacity }, 1.0, stepDuration); }));
    clock_->schedule(iris2Delay, step([](EyeAnimator& eye) { eye.move({ Iris2Opacity }, 1.0, stepDuration); }));
    clock_->schedule(pupilDelay, step([](EyeAnimator& eye) {
        eye.move({ PupilScale, GlareScale, GlareOffset, PupilRotation }, 0.0, stepDuration);
    }));
    clock_->schedule(irisDelay, step([](EyeAnimator& eye) { eye.move({ IrisOpacity }, 1.0, stepDuration); }));

    // An earlier timer is replaced, not cancelled.
    const auto timer = std::make_shared<AnimationClock::TaskId>();
    *timer = clock_->schedule(cycleLength, [self, timer] {
        if (!self) return;
        if (self->irisAnimationTimer_ == *timer) self->irisAnimationTimer_.reset();
        if (self->busy()) self->startIrisAnimation();
    });
    irisAnimationTimer_ = *timer;
}

void EyeAnimator::stopIrisAnimation()
{
    if (irisAnimationTimer_) clock_->cancel(*irisAnimationTimer_);
    irisAnimationTimer_.reset();
    // The rest pose: irises fully opaque, pupil and glare scale 1, offset and rotation 0, reached
    // over 0.5 s.
    move({ IrisOpacity, Iris2Opacity, Iris3Opacity }, 1.0, stopDuration);
    move({ PupilScale, GlareScale }, 1.0, stopDuration);
    move({ GlareOffset, PupilRotation }, 0.0, stopDuration);
}

void EyeAnimator::busyChanged()
{
    if (!completed_) return;
    // Because it always stops first, any busy change while still busy restarts the cycle from its
    // first step.
    stopIrisAnimation();
    if (busy()) startIrisAnimation();
}

void EyeAnimator::move(std::initializer_list<BusyValue> values, double target, double seconds)
{
    for (BusyValue value : values)
        Q_EMIT busyValueMoved(value, target, seconds);
}

} // namespace glintra
