// What the main window shows while an exposure or a video runs, and what it ended with.
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QStatusBar>

#include "AppFixture.h"
#include "app/ImageView.h"
#include "app/RunStatus.h"
#include "support/Ypref.h"

#include <QAction>
#include <QCheckBox>
#include <QStyleOptionButton>

namespace {

using Clock = RunStatus::Clock;
// The fill level of the grey test image in the night-mode check. A red channel above half of this
// level counts as the grey drawn in red.
constexpr int kGreyLevel = 200;

TEST(RunStatusCountdown, FallsEverySecondThenReadsOutThenNamesTheOutcome) {
    QMainWindow window;
    RunStatus status(window.statusBar());
    Clock::time_point now = Clock::now();
    // The injected clock lets tick() read the test's own time point, so time can be stepped
    // without waiting.
    status.setClockForTests([&now] { return now; });

    status.exposureStarted(10.0);
    struct Step {
        double at;  // seconds since the start
        const char* progress;
        const char* remaining;
    };
    // Elapsed time shows in whole seconds and the two labels add up to the total, so 3.4 s reads 3
    // elapsed and 7 left. At 10.2 s, past the 10 s exposure, the bar holds at 10 / 10 and the
    // remaining label switches to Reading out.
    const Step steps[] = {
        {0.0, "0 / 10 s", "10 s left"},     {1.0, "1 / 10 s", "9 s left"},
        {3.4, "3 / 10 s", "7 s left"},      {9.0, "9 / 10 s", "1 s left"},
        {10.2, "10 / 10 s", "Reading out"},
    };
    const Clock::time_point start = now;
    for (const Step& step : steps) {
        // The seconds become whole milliseconds, so 3.4 turns into 3400 ms.
        now = start + std::chrono::milliseconds(int(step.at * 1000));
        status.tick();
        EXPECT_EQ(status.progress()->text(), step.progress) << step.at;
        EXPECT_EQ(status.remainingText(), step.remaining) << step.at;
        EXPECT_EQ(window.findChild<QLabel*>("label_remaining")->accessibleDescription(),
                  step.remaining)
            << "what a screen reader says";
    }
    // The timer keeps running while the frame is read out and stops only once the outcome is
    // reported.
    EXPECT_TRUE(status.timer()->isActive());

    // saved() receives the full path. The message names only the file, the tool tip carries the
    // whole path, and the bar, the remaining text and the timer are all cleared.
    status.saved(QStringLiteral("/data/night/qv0042.fits"));
    EXPECT_EQ(status.message(), "Saved qv0042.fits");
    auto* label = window.findChild<QLabel*>("label_status");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->toolTip(), "/data/night/qv0042.fits");
    EXPECT_EQ(label->accessibleDescription(), "Saved qv0042.fits") << "what a screen reader says";
    EXPECT_FALSE(status.progress()->isVisibleTo(&window));
    EXPECT_EQ(status.remainingText(), "");
    EXPECT_FALSE(status.timer()->isActive());

    status.exposureStarted(125.0);
    // Above one minute the remaining time is shown as minutes and seconds, so 125 s reads 2:05
    // min.
    EXPECT_EQ(status.remainingText(), "2:05 min left");
    status.exposureFailed(QStringLiteral("the exposure failed or did not finish in time"));
    EXPECT_EQ(status.message(), "Exposure failed: the exposure failed or did not finish in time");
}

TEST(RunStatusCountdown, VideoCountsFramesShownDeliveredAndDropped) {
    QMainWindow window;
    RunStatus status(window.statusBar());
    Clock::time_point now = Clock::now();
    status.setClockForTests([&now] { return now; });
    // Eight frames 250 ms apart span 2 s, which gives 4.0 frames/s shown. The delivered count is
    // the last frame number passed (8), and the dropped count is the second argument (3).
    status.videoStarted();
    for (int i = 1; i <= 8; ++i) {
        now += std::chrono::milliseconds(250);
        status.videoFrame(uint64_t(i), 3);
    }
    EXPECT_EQ(status.message(), "Video: 4.0 frames/s shown, 8 delivered, 3 dropped");
    // Ending the video keeps the final counts and changes only the prefix.
    status.videoEnded();
    EXPECT_EQ(status.message(), "Video ended: 4.0 frames/s shown, 8 delivered, 3 dropped");
}

// Each test starts with the program already started up. status() reads the status label's text.
class RunState : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        startUp();
    }
    QString status() const { return find<QLabel>("label_status")->text(); }
};

TEST_F(RunState, ExposeReadsStopAndOtherControlsWaitUntilTheExposureEnds) {
    // A 1.5 s exposure is shown as a 2 s total on both the bar and the remaining label.
    setField("edit_exptime", "1.5");
    // While exposing, the image button becomes Stop and stays enabled, and the video button,
    // binning and window controls are disabled until the exposure ends.
    find<QPushButton>("but_image")->click();
    EXPECT_EQ(find<QPushButton>("but_image")->text(), "Stop");
    EXPECT_TRUE(find<QPushButton>("but_image")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("but_video")->isEnabled());
    EXPECT_FALSE(find<QComboBox>("pop_binning")->isEnabled());
    EXPECT_FALSE(find<QLineEdit>("edit_window")->isEnabled());
    // The progress bar appears only after the exposure has begun, so the test waits for it.
    ASSERT_TRUE(waitFor(
        [this] { return find<QProgressBar>("progress_exposure")->isVisibleTo(app->mainWindow()); },
        kWait));
    EXPECT_EQ(find<QProgressBar>("progress_exposure")->text(), "0 / 2 s");
    EXPECT_EQ(find<QLabel>("label_remaining")->text(), "2 s left");

    // FITS saving is left as the fixture sets it, so the outcome is reported as done but not
    // saved.
    waitIdle();
    EXPECT_EQ(find<QPushButton>("but_image")->text(), "Expose");
    EXPECT_TRUE(find<QPushButton>("but_video")->isEnabled());
    EXPECT_TRUE(find<QComboBox>("pop_binning")->isEnabled());
    EXPECT_TRUE(waitFor([this] { return status() == "Exposure done (not saved)"; }, kWait))
        << status().toStdString();
    EXPECT_FALSE(find<QProgressBar>("progress_exposure")->isVisibleTo(app->mainWindow()));
}

TEST_F(RunState, SavedFileIsNamedWithItsFullPathInTheToolTip) {
    // The click turns FITS saving on. The run number is read before exposing because that number
    // names the file.
    find<QCheckBox>("chk_fits")->click();
    const int run = app->runNumber();
    expose();
    const QString name = QString::asprintf("qv%04d.fits", run);
    ASSERT_TRUE(waitFor([&] { return status() == "Saved " + name; }, kWait))
        << status().toStdString();
    // The tool tip is the data folder joined with the file name.
    EXPECT_EQ(find<QLabel>("label_status")->toolTip().toStdString(),
              data + "/" + name.toStdString());
}

TEST_F(RunState, VideoReadsStopAndReportsFramesDeliveredAndDropped) {
    // A 10 ms exposure makes frames arrive quickly, so counts show up well within the wait.
    setField("edit_exptime", "0.01");
    find<QPushButton>("but_video")->click();
    EXPECT_EQ(find<QPushButton>("but_video")->text(), "Stop");
    EXPECT_FALSE(find<QPushButton>("but_image")->isEnabled());
    ASSERT_TRUE(waitFor([this] { return status().contains(" delivered, "); }, kWait));
    EXPECT_TRUE(status().startsWith("Video: ")) << status().toStdString();
    EXPECT_TRUE(status().endsWith(" dropped")) << status().toStdString();
    // The video button now reads Stop, so a second click ends the video.
    find<QPushButton>("but_video")->click();
    waitIdle();
    EXPECT_EQ(find<QPushButton>("but_video")->text(), "Video");
    EXPECT_TRUE(find<QPushButton>("but_image")->isEnabled());
    EXPECT_TRUE(status().startsWith("Video ended: ")) << status().toStdString();
}

class FailingExposure : public RunState {
  protected:
    // fault=exposure makes the simulated camera fail every exposure.
    const char* camera() const override { return "camera width=320 height=240 fault=exposure"; }
};

TEST_F(FailingExposure, StatusBarSaysWhyInWords) {
    expose();
    EXPECT_TRUE(waitFor(
        [this] {
            return status() == "Exposure failed: the exposure failed or did not finish in time";
        },
        kWait))
        << status().toStdString();
    // After the failure the button returns to Expose, ready for the next try.
    EXPECT_EQ(find<QPushButton>("but_image")->text(), "Expose");
}

}  // namespace

namespace {

// Milliseconds allowed for a stop to take effect, well short of the 30 s exposure, so passing
// proves the exposure was cut short.
constexpr int kLongerThanAStop = 5000;  // far below the 30 s exposure it cuts short

class StopExposure : public RunState {
  protected:
    void startLongExposure() {
        setField("edit_exptime", "30");
        find<QPushButton>("but_image")->click();
        ASSERT_TRUE(waitFor([this] { return status().startsWith("Exposing"); }, kWait));
        // The predicate never holds, so this is a fixed 200 ms pause.
        waitFor([] { return false; }, 200);  // the camera is exposing now
    }
};

// With saving and looping both on, a stop must write no file, leave the run number unchanged, and
// clear the loop so no further exposure follows.
TEST_F(StopExposure, StopEndsItWithoutAFileAndTheRunNumberStays) {
    find<QCheckBox>("chk_fits")->click();
    find<QCheckBox>("chk_loop")->click();
    const int run = app->runNumber();
    startLongExposure();
    find<QPushButton>("but_image")->click();  // reads "Stop"
    EXPECT_TRUE(waitFor([this] { return !app->running(); }, kLongerThanAStop));
    EXPECT_TRUE(waitFor([this] { return status() == "Exposure stopped: nothing saved"; }, kWait))
        << status().toStdString();
    EXPECT_EQ(app->runNumber(), run);
    EXPECT_TRUE(std::filesystem::is_empty(data)) << "no file written";
    EXPECT_FALSE(find<QCheckBox>("chk_loop")->isChecked()) << "no next exposure of the loop";
    EXPECT_EQ(find<QPushButton>("but_image")->text(), "Expose");

    // A short exposure afterwards is saved and moves the run number on by exactly one.
    setField("edit_exptime", "0.01");
    expose();  // the next exposure is taken and saved as usual
    EXPECT_EQ(app->runNumber(), run + 1);
}

// Quitting during a 30 s exposure has to reach the quit handler within 5 s.
TEST_F(StopExposure, QuitDuringAnExposureEndsTheProgramWithoutWaitingForIt) {
    startLongExposure();
    app->terminate();
    EXPECT_TRUE(waitFor([this] { return quits > 0; }, kLongerThanAStop));
    EXPECT_FALSE(app->running());
}

}  // namespace

namespace {

TEST_F(RunState, NightModeTurnsEveryWindowRedOnBlackAndIsRemembered) {
    QAction* night = app->mainWindow()->findChild<QAction*>("menu_night");
    ASSERT_NE(night, nullptr);
    night->trigger();
    // A fixed 50 ms pause, since this predicate never holds either.
    waitFor([] { return false; }, 50);  // the palette change reaches the windows as events
    // The main window and the preferences panel both switch to a black window with red text (220,
    // 30).
    for (QWidget* window : {static_cast<QWidget*>(app->mainWindow()),
                            static_cast<QWidget*>(app->preferencesPanel())}) {
        EXPECT_EQ(window->palette().color(QPalette::Window), QColor(0, 0, 0));
        EXPECT_EQ(window->palette().color(QPalette::WindowText).red(), 220);
        EXPECT_EQ(window->palette().color(QPalette::WindowText).green(), 30);
    }
    // A widget created after the switch is black as well, so the palette applies to windows opened
    // later, not only to those already open.
    QWidget notice;  // a window opened later, as a notice is
    EXPECT_EQ(notice.palette().color(QPalette::Window), QColor(0, 0, 0));
    // A check box keeps a frame that can be seen on black.
    QCheckBox box(QStringLiteral("Reticle"));
    box.resize(box.sizeHint());
    // The pixel sampled is on the left edge of the check box indicator, at its vertical centre,
    // and it has to be strongly red with little green.
    QStyleOptionButton option;
    option.initFrom(&box);
    const QRect indicator =
        box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
    const QColor frame = box.grab().toImage().pixelColor(indicator.left(), indicator.center().y());
    EXPECT_GT(frame.red(), 150);
    EXPECT_LT(frame.green(), 60);
    // The default passed is 0, so a setting that was never stored cannot pass as 1.
    EXPECT_EQ(YprefGetInt("kel_nightMode", 0, false), 1);

    // The sky itself turns red too: a grey image is drawn in red only.
    auto* view = app->mainWindow()->findChild<ImageView*>();
    ASSERT_NE(view, nullptr);
    QImage grey(view->size(), QImage::Format_Grayscale8);
    grey.fill(kGreyLevel);
    view->setImage(grey);
    // The sample point is a quarter of the width across and a third of the height down, away from
    // the reticle lines.
    const QPoint away(view->width() / 4, view->height() / 3);  // off the reticle's lines
    const QColor night_pixel = view->grab().toImage().pixelColor(away);
    // In night mode the grey is drawn through the red channel only, so green and blue are zero.
    EXPECT_GT(night_pixel.red(), kGreyLevel / 2);
    EXPECT_EQ(night_pixel.green(), 0);
    EXPECT_EQ(night_pixel.blue(), 0);

    // Triggering the action a second time switches night mode off again.
    night->trigger();
    waitFor([] { return false; }, 50);
    EXPECT_NE(app->mainWindow()->palette().color(QPalette::Window), QColor(0, 0, 0));
    const QColor day_pixel = view->grab().toImage().pixelColor(away);
    // In day mode the image is drawn unchanged, so the pixel is exactly (200, 200, 200).
    EXPECT_EQ(day_pixel, QColor(kGreyLevel, kGreyLevel, kGreyLevel));
    // The default is 1 here, so only a stored 0 passes.
    EXPECT_EQ(YprefGetInt("kel_nightMode", 1, false), 0);
}

}  // namespace
