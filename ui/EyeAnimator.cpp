#include "ui/EyeAnimator.h"

#include <QPointer>

namespace glintra {
namespace {

constexpr double clickPulse = 0.1;
constexpr double activeDuration = 0.5;
constexpr double fadeInDuration = 0.8;
constexpr double stepDuration = 1.2;
constexpr double stopDuration = 0.5;
constexpr double cycleLength = 2.4;
constexpr double iris3Delay = 0.6;
constexpr double iris2Delay = 1.2;
constexpr double pupilDelay = 1.2;
constexpr double irisDelay = 1.8;
constexpr double dimmedIris = 0.2;
constexpr double restingOpacity = 0.5;

// The active pose, and how far the busy values push each layer.
constexpr double iris2Active = 1.07;
constexpr double iris3Active = 1.17;
constexpr double pupilActive = 1.38;
constexpr double glareActive = 0.85;
constexpr double pupilActiveTurn = -30.0;
constexpr double glareActiveShift = 15.0;
constexpr double iris2Swell = 0.021;
constexpr double iris3Swell = 0.051;
constexpr double pupilSwell = 0.114;
constexpr double glareShrink = 0.045;
constexpr double pupilBusyTurn = -9.0;
constexpr double glareBusyShift = 4.5;

constexpr int frameInterval = 16; // ms

} // namespace

EyeAnimator::EyeAnimator(QObject* parent)
    : QObject(parent)
    , ownClock_(std::make_unique<SystemAnimationClock>())
    , clock_(*ownClock_)
{
    frameTimer_.setInterval(frameInterval);
    connect(&frameTimer_, &QTimer::timeout, this, &EyeAnimator::onFrame);
}

EyeAnimator::EyeAnimator(AnimationClock& clock, QObject* parent)
    : QObject(parent)
    , clock_(clock)
{
    frameTimer_.setInterval(frameInterval);
    connect(&frameTimer_, &QTimer::timeout, this, &EyeAnimator::onFrame);
}

EyeAnimator::~EyeAnimator()
{
    if (irisAnimationTimer_) clock_.cancel(*irisAnimationTimer_);
}

void EyeAnimator::classBegin() { completed_ = false; }

void EyeAnimator::componentComplete()
{
    // The first values are the state at first display, not changes to react to.
    completed_ = true;
    wasActive_ = isEyeActive();
    activeAmount_.set(wasActive_ ? 1.0 : 0.0);
    fadeAmount_.set(fadedIn_ ? 1.0 : 0.0);
    Q_EMIT poseChanged();
}

void EyeAnimator::setModelLoaded(bool loaded)
{
    if (modelLoaded_ == loaded) return;
    modelLoaded_ = loaded;
    updateState();
}

void EyeAnimator::setDragOver(bool over)
{
    if (dragOver_ == over) return;
    dragOver_ = over;
    updateState();
}

void EyeAnimator::setFadedIn(bool fadedIn)
{
    if (fadedIn_ == fadedIn) return;
    fadedIn_ = fadedIn;
    if (completed_) animate(fadeAmount_, fadedIn ? 1.0 : 0.0, fadeInDuration, easeInOutCurve());
    updateState();
}

void EyeAnimator::setProcessingQueue(bool processing)
{
    if (processingQueue_ == processing) return;
    processingQueue_ = processing;
    busyChanged();
    updateState();
}

void EyeAnimator::setRegeneratingId(const QString& id)
{
    if (regeneratingId_ == id) return;
    regeneratingId_ = id;
    busyChanged();
    updateState();
}

void EyeAnimator::setPointerInside(bool inside)
{
    if (pointerInside_ == inside) return;
    pointerInside_ = inside;
    // Only pointer moves decide the hover: a pointer that came in before a batch
    // keeps the eye active until it leaves.
    hovering_ = inside && !processingQueue_;
    updateState();
}

void EyeAnimator::click()
{
    if (!modelLoaded_) return;
    clicked_ = true;
    updateState();
    QPointer<EyeAnimator> self(this);
    clock_.schedule(clickPulse, [self] {
        if (!self) return;
        self->clicked_ = false;
        self->updateState();
    });
    Q_EMIT clicked();
}

bool EyeAnimator::isEyeActive() const
{
    if (!modelLoaded_) return false;
    return dragOver_ || hovering_ || clicked_;
}

EyeAnimator::Tint EyeAnimator::tint() const
{
    if (dragOver_) return Tint::Blue;
    if (!modelLoaded_) return Tint::Gray;
    return Tint::Accent;
}

double EyeAnimator::drawingOpacity() const
{
    if (!modelLoaded_) return restingOpacity;
    return restingOpacity + (1.0 - restingOpacity) * shown(fadeAmount_);
}

double EyeAnimator::iris2LayerScale() const { return active(iris2Active) * (1.0 + iris2Swell * pupilScale()); }

double EyeAnimator::iris3LayerScale() const { return active(iris3Active) * (1.0 + iris3Swell * pupilScale()); }

double EyeAnimator::pupilLayerScale() const { return active(pupilActive) * (1.0 + pupilSwell * pupilScale()); }

double EyeAnimator::pupilLayerRotation() const
{
    return pupilActiveTurn * shown(activeAmount_) + pupilBusyTurn * pupilRotation();
}

double EyeAnimator::glareLayerScale() const { return active(glareActive) * (1.0 - glareShrink * glareScale()); }

double EyeAnimator::glareLayerOffsetX() const
{
    return glareActiveShift * shown(activeAmount_) + glareBusyShift * glareOffset();
}

double EyeAnimator::glareLayerOffsetY() const
{
    return -glareActiveShift * shown(activeAmount_) - glareBusyShift * glareOffset();
}

void EyeAnimator::startIrisAnimation()
{
    animate(irisOpacity_, dimmedIris, stepDuration, easeInOutCurve());
    animate(iris2Opacity_, dimmedIris, stepDuration, easeInOutCurve());
    animate(iris3Opacity_, dimmedIris, stepDuration, easeInOutCurve());
    animate(pupilScale_, 1.0, stepDuration, easeInOutCurve());
    animate(glareScale_, 1.0, stepDuration, easeInOutCurve());
    animate(glareOffset_, 1.0, stepDuration, easeInOutCurve());
    animate(pupilRotation_, 1.0, stepDuration, easeInOutCurve());

    // The delayed steps are never cancelled: they run even after a stop.
    QPointer<EyeAnimator> self(this);
    auto step = [self](auto body) {
        return [self, body] {
            if (self) body(*self);
        };
    };
    clock_.schedule(iris3Delay,
        step([](EyeAnimator& eye) { eye.animate(eye.iris3Opacity_, 1.0, stepDuration, easeInOutCurve()); }));
    clock_.schedule(iris2Delay,
        step([](EyeAnimator& eye) { eye.animate(eye.iris2Opacity_, 1.0, stepDuration, easeInOutCurve()); }));
    clock_.schedule(pupilDelay, step([](EyeAnimator& eye) {
        eye.animate(eye.pupilScale_, 0.0, stepDuration, easeInOutCurve());
        eye.animate(eye.glareScale_, 0.0, stepDuration, easeInOutCurve());
        eye.animate(eye.glareOffset_, 0.0, stepDuration, easeInOutCurve());
        eye.animate(eye.pupilRotation_, 0.0, stepDuration, easeInOutCurve());
    }));
    clock_.schedule(
        irisDelay, step([](EyeAnimator& eye) { eye.animate(eye.irisOpacity_, 1.0, stepDuration, easeInOutCurve()); }));

    // An earlier timer is replaced, not cancelled.
    const auto timer = std::make_shared<AnimationClock::TaskId>();
    *timer = clock_.schedule(cycleLength, [self, timer] {
        if (!self) return;
        if (self->irisAnimationTimer_ == *timer) self->irisAnimationTimer_.reset();
        if (self->busy()) self->startIrisAnimation();
    });
    irisAnimationTimer_ = *timer;
}

void EyeAnimator::stopIrisAnimation()
{
    if (irisAnimationTimer_) clock_.cancel(*irisAnimationTimer_);
    irisAnimationTimer_.reset();
    animate(irisOpacity_, 1.0, stopDuration, easeInOutCurve());
    animate(iris2Opacity_, 1.0, stopDuration, easeInOutCurve());
    animate(iris3Opacity_, 1.0, stopDuration, easeInOutCurve());
    animate(pupilScale_, 1.0, stopDuration, easeInOutCurve());
    animate(glareScale_, 1.0, stopDuration, easeInOutCurve());
    animate(glareOffset_, 0.0, stopDuration, easeInOutCurve());
    animate(pupilRotation_, 0.0, stopDuration, easeInOutCurve());
}

void EyeAnimator::busyChanged()
{
    if (!completed_) return;
    stopIrisAnimation();
    if (busy()) startIrisAnimation();
}

void EyeAnimator::updateState()
{
    const bool nowActive = isEyeActive();
    if (completed_ && nowActive != wasActive_)
        animate(activeAmount_, nowActive ? 1.0 : 0.0, activeDuration, easeOutCurve());
    wasActive_ = nowActive;
    Q_EMIT stateChanged();
    Q_EMIT poseChanged();
}

double EyeAnimator::shown(const AnimatedValue& value) const { return value.valueAt(clock_.now()); }

double EyeAnimator::active(double k) const { return 1.0 + (k - 1.0) * shown(activeAmount_); }

void EyeAnimator::animate(AnimatedValue& value, double target, double duration, const QEasingCurve& curve)
{
    value.animate(target, clock_.now(), duration, curve);
    if (!frameTimer_.isActive()) frameTimer_.start();
    Q_EMIT poseChanged();
}

bool EyeAnimator::anyMoving() const
{
    const double now = clock_.now();
    for (const AnimatedValue* value : { &activeAmount_, &fadeAmount_, &irisOpacity_, &iris2Opacity_, &iris3Opacity_,
             &pupilScale_, &glareScale_, &glareOffset_, &pupilRotation_ }) {
        if (value->isMoving(now)) return true;
    }
    return false;
}

void EyeAnimator::onFrame()
{
    Q_EMIT poseChanged();
    if (!anyMoving()) frameTimer_.stop();
}

} // namespace glintra
