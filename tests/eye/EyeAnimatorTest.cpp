#include "ui/EyeAnimator.h"
#include "tests/eye/EyeTimeline.h"
#include "tests/support/TestEnvironment.h"
#include "ui/QmlTypes.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

using namespace glintra;
using Tint = EyeAnimator::Tint;

namespace {

constexpr double tolerance = 1e-3;

// Animators made while it lives run on the given clock.
struct ClockForNewAnimators {
    explicit ClockForNewAnimators(AnimationClock& clock) { EyeAnimator::setClockForNewAnimators(&clock); }
    ~ClockForNewAnimators() { EyeAnimator::setClockForNewAnimators(nullptr); }
};

// The eye as the window has it: Eye.qml and its animator. Inputs go where the window
// binds them; shown values are read from the drawing.
class EyeView {
public:
    explicit EyeView(const QVariantMap& initial = {})
    {
        registerQmlTypes(engine_);
        QQmlComponent component(&engine_, qmlFileUrl(QStringLiteral("Eye.qml")));
        item_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(initial)));
        if (!item_) throw std::runtime_error(component.errorString().toStdString());
        animator_ = item_->property("animator").value<EyeAnimator*>();
    }

    EyeAnimator& animator() { return *animator_; }

    void setModelLoaded(bool loaded) { item_->setProperty("modelLoaded", loaded); }
    void setFadedIn(bool fadedIn) { item_->setProperty("fadedIn", fadedIn); }
    void setDragOver(bool over) { item_->setProperty("dragOver", over); }
    void setProcessingQueue(bool processing) { item_->setProperty("processingQueue", processing); }
    void setRegeneratingId(const QString& id) { item_->setProperty("regeneratingId", id); }
    void setPointerInside(bool inside) { animator_->setPointerInside(inside); }
    void click() { animator_->click(); }

    Tint tint() const { return animator_->tint(); }
    bool isEyeActive() const { return animator_->isEyeActive(); }
    bool isClicked() const { return animator_->isClicked(); }
    bool isHoveringEye() const { return animator_->isHoveringEye(); }
    bool isIrisAnimationScheduled() const { return animator_->isIrisAnimationScheduled(); }

    double drawingOpacity() const { return shown("drawingOpacity"); }
    double irisOpacity() const { return shown("irisOpacity"); }
    double iris2Opacity() const { return shown("iris2Opacity"); }
    double iris3Opacity() const { return shown("iris3Opacity"); }
    double pupilScale() const { return shown("pupilScale"); }
    double glareScale() const { return shown("glareScale"); }
    double glareOffset() const { return shown("glareOffset"); }
    double pupilRotation() const { return shown("pupilRotation"); }
    double iris2LayerScale() const { return shown("iris2LayerScale"); }
    double iris3LayerScale() const { return shown("iris3LayerScale"); }
    double pupilLayerScale() const { return shown("pupilLayerScale"); }
    double pupilLayerRotation() const { return shown("pupilLayerRotation"); }
    double glareLayerScale() const { return shown("glareLayerScale"); }
    double glareLayerOffsetX() const { return shown("glareLayerOffsetX"); }
    double glareLayerOffsetY() const { return shown("glareLayerOffsetY"); }

private:
    double shown(const char* name) const { return item_->property(name).toDouble(); }

    QQmlEngine engine_;
    std::unique_ptr<QQuickItem> item_;
    EyeAnimator* animator_ = nullptr;
};

class EyeAnimatorTest : public ::testing::Test {
protected:
    test::EyeTimeline clock;
    ClockForNewAnimators useClock { clock.clock() };
    EyeView eye;

    void loadModelAndFadeIn()
    {
        eye.setModelLoaded(true);
        eye.setFadedIn(true);
        clock.advance(1.0);
    }

    struct Busy {
        double iris, iris2, iris3, pupilScale, glareScale, glareOffset, pupilRotation;
    };
    void expectBusyValues(double time, const Busy& expected)
    {
        clock.advanceTo(time);
        SCOPED_TRACE(testing::Message() << "at " << time << " s");
        EXPECT_NEAR(eye.irisOpacity(), expected.iris, tolerance);
        EXPECT_NEAR(eye.iris2Opacity(), expected.iris2, tolerance);
        if (!std::isnan(expected.iris3)) {
            EXPECT_NEAR(eye.iris3Opacity(), expected.iris3, tolerance);
        }
        EXPECT_NEAR(eye.pupilScale(), expected.pupilScale, tolerance);
        EXPECT_NEAR(eye.glareScale(), expected.glareScale, tolerance);
        EXPECT_NEAR(eye.glareOffset(), expected.glareOffset, tolerance);
        EXPECT_NEAR(eye.pupilRotation(), expected.pupilRotation, tolerance);
    }
};

TEST_F(EyeAnimatorTest, BeforeTheModelLoadsTheEyeIsGrayHalfTransparentAndNeverActive)
{
    QSignalSpy clicked(&eye.animator(), &EyeAnimator::clicked);
    EXPECT_EQ(eye.tint(), Tint::Gray);
    EXPECT_DOUBLE_EQ(eye.drawingOpacity(), 0.5);

    eye.setPointerInside(true);
    eye.click();
    EXPECT_FALSE(eye.isEyeActive());
    EXPECT_FALSE(eye.isClicked());
    EXPECT_EQ(clicked.count(), 0);

    // A file drag still turns it blue, but not active.
    eye.setDragOver(true);
    EXPECT_EQ(eye.tint(), Tint::Blue);
    EXPECT_FALSE(eye.isEyeActive());

    // fadedIn alone does not lift the opacity while the model is not loaded.
    eye.setFadedIn(true);
    clock.advance(1.0);
    EXPECT_DOUBLE_EQ(eye.drawingOpacity(), 0.5);
}

TEST_F(EyeAnimatorTest, AfterTheLoadTheEyeTakesTheAccentColourAndFadesInOverEightTenths)
{
    eye.setModelLoaded(true);
    EXPECT_EQ(eye.tint(), Tint::Accent);
    EXPECT_DOUBLE_EQ(eye.drawingOpacity(), 0.5);

    eye.setFadedIn(true);
    clock.advance(0.4);
    EXPECT_NEAR(eye.drawingOpacity(), 0.75, tolerance); // half-way along a symmetric ease-in-out
    clock.advance(0.4);
    EXPECT_DOUBLE_EQ(eye.drawingOpacity(), 1.0);

    // A later reload: gray, half opacity, disabled again.
    eye.setModelLoaded(false);
    EXPECT_EQ(eye.tint(), Tint::Gray);
    EXPECT_DOUBLE_EQ(eye.drawingOpacity(), 0.5);
}

TEST_F(EyeAnimatorTest, HoverGivesTheActivePoseOnlyWhenThePointerCameInOutsideABatch)
{
    loadModelAndFadeIn();
    eye.setPointerInside(true);
    EXPECT_TRUE(eye.isHoveringEye());
    EXPECT_TRUE(eye.isEyeActive());

    // A batch that starts later keeps the pose until the pointer leaves.
    eye.setProcessingQueue(true);
    EXPECT_TRUE(eye.isEyeActive());
    eye.setPointerInside(false);
    EXPECT_FALSE(eye.isEyeActive());

    // Coming in during a batch leaves the eye at rest.
    eye.setPointerInside(true);
    EXPECT_FALSE(eye.isHoveringEye());
    EXPECT_FALSE(eye.isEyeActive());

    // A drag is active and blue also during a batch.
    eye.setDragOver(true);
    EXPECT_TRUE(eye.isEyeActive());
    EXPECT_EQ(eye.tint(), Tint::Blue);
}

TEST_F(EyeAnimatorTest, AClickPulsesTheActivePoseForATenthAndAsksForTheFilePicker)
{
    loadModelAndFadeIn();
    eye.setProcessingQueue(true); // a click during a batch still opens the picker
    QSignalSpy clicked(&eye.animator(), &EyeAnimator::clicked);
    eye.click();
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_TRUE(eye.isClicked());
    EXPECT_TRUE(eye.isEyeActive());
    clock.advance(0.099);
    EXPECT_TRUE(eye.isClicked());
    clock.advance(0.002);
    EXPECT_FALSE(eye.isClicked());
    EXPECT_FALSE(eye.isEyeActive());
}

TEST_F(EyeAnimatorTest, LayersTakeTheRestingAndActivePosesAlongAHalfSecondEaseOut)
{
    loadModelAndFadeIn();
    struct Pose {
        double iris2, iris3, pupil, rotation, glare, glareX, glareY;
    };
    auto expectPose = [&](const Pose& pose) {
        EXPECT_NEAR(eye.iris2LayerScale(), pose.iris2, tolerance);
        EXPECT_NEAR(eye.iris3LayerScale(), pose.iris3, tolerance);
        EXPECT_NEAR(eye.pupilLayerScale(), pose.pupil, tolerance);
        EXPECT_NEAR(eye.pupilLayerRotation(), pose.rotation, tolerance);
        EXPECT_NEAR(eye.glareLayerScale(), pose.glare, tolerance);
        EXPECT_NEAR(eye.glareLayerOffsetX(), pose.glareX, tolerance);
        EXPECT_NEAR(eye.glareLayerOffsetY(), pose.glareY, tolerance);
    };
    // At rest the busy values sit at pupilScale 1, glareScale 1, no offset or turn.
    const Pose rest { 1.021, 1.051, 1.114, 0.0, 0.955, 0.0, 0.0 };
    const Pose active { 1.07 * 1.021, 1.17 * 1.051, 1.38 * 1.114, -30.0, 0.85 * 0.955, 15.0, -15.0 };
    expectPose(rest);

    eye.setPointerInside(true);
    clock.advance(0.25);
    EXPECT_GT(eye.pupilLayerScale(), (rest.pupil + active.pupil) / 2); // ease-out: past half-way at half time
    EXPECT_LT(eye.pupilLayerScale(), active.pupil);
    clock.advance(0.25);
    expectPose(active);

    eye.setPointerInside(false);
    clock.advance(0.5);
    expectPose(rest);
}

TEST_F(EyeAnimatorTest, BusyCycleRunsItsStepsOnScheduleAndChainsEveryTwoPointFourSeconds)
{
    loadModelAndFadeIn();
    clock.advanceTo(10.0);
    eye.setProcessingQueue(true); // t = 0 of the first cycle is 10 s
    EXPECT_TRUE(eye.isIrisAnimationScheduled());
    // Symmetric ease-in-out: half-way in value at half-way in time.
    expectBusyValues(10.6, { 0.6, 0.6, 0.6, 1.0, 1.0, 0.5, 0.5 });
    expectBusyValues(11.2, { 0.2, 0.2, 0.8, 1.0, 1.0, 1.0, 1.0 });
    expectBusyValues(11.8, { 0.2, 0.6, 1.0, 0.5, 0.5, 0.5, 0.5 });
    expectBusyValues(12.3999, { 0.6, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0 });
    // The next cycle begins at 2.4 s from the values shown.
    expectBusyValues(13.0, { 0.4, 0.6, 0.6, 0.5, 0.5, 0.5, 0.5 });
    EXPECT_TRUE(eye.isIrisAnimationScheduled());
}

TEST_F(EyeAnimatorTest, AStopEarlyInACycleLetsThatCyclesLaterStepsRun)
{
    loadModelAndFadeIn();
    const double start = clock.now();
    eye.setProcessingQueue(true);
    clock.advanceTo(start + 0.3);
    eye.setProcessingQueue(false);
    EXPECT_FALSE(eye.isIrisAnimationScheduled());

    // Eased back to rest within half a second; the 0.6 s step has meanwhile taken
    // over EyeIris3 on its own 1.2 s way to 1.
    expectBusyValues(start + 0.8, { 1.0, 1.0, NAN, 1.0, 1.0, 0.0, 0.0 });
    EXPECT_LT(eye.iris3Opacity(), 1.0);
    // The cycle's 1.2 s step still runs and takes pupil and glare to 0, where they stay.
    expectBusyValues(start + 2.4, { 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0 });
    expectBusyValues(start + 10.0, { 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0 });
    EXPECT_EQ(clock.pendingTasks(), 0u);
}

TEST_F(EyeAnimatorTest, AStopAfterTheMidpointLeavesPupilAndGlareAtOne)
{
    loadModelAndFadeIn();
    const double start = clock.now();
    eye.setRegeneratingId(QStringLiteral("row-1"));
    clock.advanceTo(start + 1.5);
    eye.setRegeneratingId(QString());
    expectBusyValues(start + 5.0, { 1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 0.0 });
}

TEST_F(EyeAnimatorTest, OverlappingBatchAndDescribingAgainRestartAndStopTheCycle)
{
    loadModelAndFadeIn();
    const double start = clock.now();
    eye.setRegeneratingId(QStringLiteral("row-1"));
    clock.advanceTo(start + 1.0);
    eye.setProcessingQueue(true); // restarts at once
    EXPECT_NEAR(eye.iris3Opacity(), 1.0 - 0.8 * 0.5, 0.1); // mid-way back after the 0.6 s step
    clock.advanceTo(start + 1.6);
    // The new cycle dims all rings again; the first cycle's 1.2 s step has meanwhile sent iris2 up.
    eye.setRegeneratingId(QString()); // the batch still runs: another restart
    EXPECT_TRUE(eye.isIrisAnimationScheduled());
    eye.setProcessingQueue(false); // the last one to end stops it
    EXPECT_FALSE(eye.isIrisAnimationScheduled());
    clock.advanceTo(start + 20.0);
    EXPECT_NEAR(eye.irisOpacity(), 1.0, tolerance);
    EXPECT_NEAR(eye.iris2Opacity(), 1.0, tolerance);
    EXPECT_NEAR(eye.iris3Opacity(), 1.0, tolerance);
    EXPECT_EQ(clock.pendingTasks(), 0u);
}

TEST_F(EyeAnimatorTest, NothingAnimatesForTheValuesGivenAtFirstDisplay)
{
    EyeView shown({ { QStringLiteral("modelLoaded"), true }, { QStringLiteral("processingQueue"), true },
        { QStringLiteral("fadedIn"), true } });
    EXPECT_FALSE(shown.isIrisAnimationScheduled());
    EXPECT_DOUBLE_EQ(shown.drawingOpacity(), 1.0);
    EXPECT_DOUBLE_EQ(shown.irisOpacity(), 1.0);
}

} // namespace
