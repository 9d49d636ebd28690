#pragma once

#include "ui/AnimationClock.h"

#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <initializer_list>
#include <memory>
#include <optional>

namespace glintra {

// The main window's eye apart from its drawing: what it is told (model loaded, drag,
// pointer, batch, describing again), what follows from that (hover, click pulse,
// active pose, tint) and the schedule of the busy cycle, whose steps it announces.
// Eye.qml draws the layers and moves their values with QML's animations.
class EyeAnimator : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT

    Q_PROPERTY(bool modelLoaded READ modelLoaded WRITE setModelLoaded NOTIFY modelLoadedChanged)
    Q_PROPERTY(bool dragOver READ dragOver WRITE setDragOver NOTIFY dragOverChanged)
    Q_PROPERTY(bool processingQueue READ processingQueue WRITE setProcessingQueue NOTIFY processingQueueChanged)
    Q_PROPERTY(QString regeneratingId READ regeneratingId WRITE setRegeneratingId NOTIFY regeneratingIdChanged)
    Q_PROPERTY(bool pointerInside READ pointerInside WRITE setPointerInside NOTIFY pointerInsideChanged)

    Q_PROPERTY(bool isHoveringEye READ isHoveringEye NOTIFY stateChanged)
    Q_PROPERTY(bool isClicked READ isClicked NOTIFY stateChanged)
    Q_PROPERTY(bool isEyeActive READ isEyeActive NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(Tint tint READ tint NOTIFY stateChanged)

public:
    enum class Tint { Accent, Gray, Blue };
    Q_ENUM(Tint)

    // The values of the busy cycle, each moved by the drawing.
    enum class BusyValue {
        IrisOpacity,
        Iris2Opacity,
        Iris3Opacity,
        PupilScale,
        GlareScale,
        GlareOffset,
        PupilRotation
    };
    Q_ENUM(BusyValue)

    explicit EyeAnimator(QObject* parent = nullptr);
    ~EyeAnimator() override;

    // Tests: animators made from now on run on this clock (null: each its own real clock).
    static void setClockForNewAnimators(AnimationClock* clock);

    bool modelLoaded() const { return modelLoaded_; }
    bool dragOver() const { return dragOver_; }
    bool processingQueue() const { return processingQueue_; }
    QString regeneratingId() const { return regeneratingId_; }
    bool pointerInside() const { return pointerInside_; }

    void setModelLoaded(bool loaded);
    void setDragOver(bool over);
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

    // One cycle of the busy animation, chaining the next while busy.
    void startIrisAnimation();
    // Cancels the chaining and eases back to rest; steps already scheduled still run.
    void stopIrisAnimation();

    void classBegin() override;
    void componentComplete() override;

Q_SIGNALS:
    void modelLoadedChanged();
    void dragOverChanged();
    void processingQueueChanged();
    void regeneratingIdChanged();
    void pointerInsideChanged();
    void stateChanged();
    void clicked();
    // `value` moves from what is shown to `target` over `seconds` along the ease-in-out
    // curve, taking over from any motion of it still under way.
    void busyValueMoved(glintra::EyeAnimator::BusyValue value, double target, double seconds);

private:
    void move(std::initializer_list<BusyValue> values, double target, double seconds);
    void busyChanged();

    std::unique_ptr<AnimationClock> ownClock_;
    AnimationClock* clock_ = nullptr;
    bool completed_ = true; // false while QML sets the first values

    bool modelLoaded_ = false;
    bool dragOver_ = false;
    bool processingQueue_ = false;
    QString regeneratingId_;
    bool pointerInside_ = false;

    bool hovering_ = false;
    bool clicked_ = false;
    std::optional<AnimationClock::TaskId> irisAnimationTimer_;
};

} // namespace glintra
