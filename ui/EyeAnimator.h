#pragma once

#include "ui/AnimatedValue.h"
#include "ui/AnimationClock.h"

#include <QObject>
#include <QQmlParserStatus>
#include <QTimer>

#include <memory>
#include <optional>

namespace glintra {

// The state of the main window's eye: what it is told (model loaded, drag, hover,
// batch, describing again), what follows from that (active pose, tint, opacity),
// and the animated values of its six layers, including the busy cycle.
// The drawing in Eye.qml binds to the layer values and forwards pointer and clicks.
class EyeAnimator : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)

    // Inputs.
    Q_PROPERTY(bool modelLoaded READ modelLoaded WRITE setModelLoaded NOTIFY stateChanged)
    Q_PROPERTY(bool dragOver READ dragOver WRITE setDragOver NOTIFY stateChanged)
    Q_PROPERTY(bool fadedIn READ fadedIn WRITE setFadedIn NOTIFY stateChanged)
    Q_PROPERTY(bool processingQueue READ processingQueue WRITE setProcessingQueue NOTIFY stateChanged)
    Q_PROPERTY(QString regeneratingId READ regeneratingId WRITE setRegeneratingId NOTIFY stateChanged)
    Q_PROPERTY(bool pointerInside READ pointerInside WRITE setPointerInside NOTIFY stateChanged)

    // Derived state.
    Q_PROPERTY(bool isHoveringEye READ isHoveringEye NOTIFY stateChanged)
    Q_PROPERTY(bool isClicked READ isClicked NOTIFY stateChanged)
    Q_PROPERTY(bool isEyeActive READ isEyeActive NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(Tint tint READ tint NOTIFY stateChanged)

    // Animated values, as shown now.
    Q_PROPERTY(double drawingOpacity READ drawingOpacity NOTIFY poseChanged)
    Q_PROPERTY(double irisOpacity READ irisOpacity NOTIFY poseChanged)
    Q_PROPERTY(double iris2Opacity READ iris2Opacity NOTIFY poseChanged)
    Q_PROPERTY(double iris3Opacity READ iris3Opacity NOTIFY poseChanged)
    Q_PROPERTY(double pupilScale READ pupilScale NOTIFY poseChanged)
    Q_PROPERTY(double glareScale READ glareScale NOTIFY poseChanged)
    Q_PROPERTY(double glareOffset READ glareOffset NOTIFY poseChanged)
    Q_PROPERTY(double pupilRotation READ pupilRotation NOTIFY poseChanged)
    Q_PROPERTY(double iris2LayerScale READ iris2LayerScale NOTIFY poseChanged)
    Q_PROPERTY(double iris3LayerScale READ iris3LayerScale NOTIFY poseChanged)
    Q_PROPERTY(double pupilLayerScale READ pupilLayerScale NOTIFY poseChanged)
    Q_PROPERTY(double pupilLayerRotation READ pupilLayerRotation NOTIFY poseChanged)
    Q_PROPERTY(double glareLayerScale READ glareLayerScale NOTIFY poseChanged)
    Q_PROPERTY(double glareLayerOffsetX READ glareLayerOffsetX NOTIFY poseChanged)
    Q_PROPERTY(double glareLayerOffsetY READ glareLayerOffsetY NOTIFY poseChanged)

public:
    enum class Tint { Accent, Gray, Blue };
    Q_ENUM(Tint)

    explicit EyeAnimator(QObject* parent = nullptr);
    // For tests: a clock that they move by hand. It must outlive the animator.
    explicit EyeAnimator(AnimationClock& clock, QObject* parent = nullptr);
    ~EyeAnimator() override;

    bool modelLoaded() const { return modelLoaded_; }
    bool dragOver() const { return dragOver_; }
    bool fadedIn() const { return fadedIn_; }
    bool processingQueue() const { return processingQueue_; }
    QString regeneratingId() const { return regeneratingId_; }
    bool pointerInside() const { return pointerInside_; }

    void setModelLoaded(bool loaded);
    void setDragOver(bool over);
    void setFadedIn(bool fadedIn);
    void setProcessingQueue(bool processing);
    void setRegeneratingId(const QString& id);
    void setPointerInside(bool inside);

    // The eye was clicked: the click pulse, and `clicked` for whoever opens the
    // file picker. Does nothing while the model is not loaded (the button is disabled).
    Q_INVOKABLE void click();

    bool isHoveringEye() const { return hovering_; }
    bool isClicked() const { return clicked_; }
    bool isEyeActive() const;
    bool busy() const { return processingQueue_ || !regeneratingId_.isEmpty(); }
    Tint tint() const;
    bool isIrisAnimationScheduled() const { return irisAnimationTimer_.has_value(); }

    double drawingOpacity() const;
    double irisOpacity() const { return shown(irisOpacity_); }
    double iris2Opacity() const { return shown(iris2Opacity_); }
    double iris3Opacity() const { return shown(iris3Opacity_); }
    double pupilScale() const { return shown(pupilScale_); }
    double glareScale() const { return shown(glareScale_); }
    double glareOffset() const { return shown(glareOffset_); }
    double pupilRotation() const { return shown(pupilRotation_); }

    double iris2LayerScale() const;
    double iris3LayerScale() const;
    double pupilLayerScale() const; // EyePupilShadow and EyePupil alike
    double pupilLayerRotation() const; // degrees, clockwise
    double glareLayerScale() const;
    double glareLayerOffsetX() const;
    double glareLayerOffsetY() const; // downwards

    // One cycle of the busy animation, chaining the next while busy.
    void startIrisAnimation();
    // Cancels the chaining and eases back to rest; steps already scheduled still run.
    void stopIrisAnimation();

    void classBegin() override;
    void componentComplete() override;

Q_SIGNALS:
    void stateChanged();
    void poseChanged();
    void clicked();

private:
    double shown(const AnimatedValue& value) const;
    double active(double k) const; // k when active, 1 at rest, eased in between
    void updateState(); // after any input: hover, active pose, signals
    void animate(AnimatedValue& value, double target, double duration, const QEasingCurve& curve);
    void busyChanged();
    void onFrame();
    bool anyMoving() const;

    std::unique_ptr<AnimationClock> ownClock_;
    AnimationClock& clock_;
    QTimer frameTimer_;
    bool completed_ = true; // false while QML sets the first values

    bool modelLoaded_ = false;
    bool dragOver_ = false;
    bool fadedIn_ = false;
    bool processingQueue_ = false;
    QString regeneratingId_;
    bool pointerInside_ = false;

    bool hovering_ = false;
    bool clicked_ = false;
    bool wasActive_ = false;
    std::optional<AnimationClock::TaskId> irisAnimationTimer_;

    AnimatedValue activeAmount_ { 0.0 };
    AnimatedValue fadeAmount_ { 0.0 };
    AnimatedValue irisOpacity_ { 1.0 };
    AnimatedValue iris2Opacity_ { 1.0 };
    AnimatedValue iris3Opacity_ { 1.0 };
    AnimatedValue pupilScale_ { 1.0 };
    AnimatedValue glareScale_ { 1.0 };
    AnimatedValue glareOffset_ { 0.0 };
    AnimatedValue pupilRotation_ { 0.0 };
};

} // namespace glintra
