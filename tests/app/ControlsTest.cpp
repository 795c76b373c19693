// The controls of the main window and the preferences panel, the status timer and the
// menu, used as a user would with the simulated camera.
#include <QAction>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "AppFixture.h"
#include "app/ImageView.h"
#include "app/TemperatureGraph.h"
#include "devices/Kolvi.h"
#include "support/Notice.h"
#include "support/Ypref.h"

namespace fs = std::filesystem;

namespace {

// The first exposure of start-up has already ended here. With the status timer stopped and the
// clock replaced, each test decides when a tick happens and what time it sees.
class Controls : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        startUp();
        app->statusTimer()->stop();  // the tests tick the timer themselves
        // From here on the controller reads the time from `clock`, so a test moves time by
        // assigning to it.
        app->setClockForTests([this] { return clock; });
    }
    // A colour camera with a cooler, so the white-balance fields and the temperature readings have
    // a camera behind them.
    const char* camera() const override {
        return "camera width=640 height=480 bits=16 color=1 cooler=1";
    }
    QAction* menuItem(const char* name) const {
        return app->mainWindow()->findChild<QAction*>(name);
    }
    // A short exposure keeps frames coming. The video counts as started once the rate field ends
    // in " fps".
    void startVideo() {
        setField("edit_exptime", "0.01");
        find<QPushButton>("but_video")->click();
        ASSERT_TRUE(waitFor([this] { return text("edit_fps").endsWith(" fps"); }, kWait));
    }
    // The video button toggles: a second press stops the video, and waitIdle waits until no run is
    // going.
    void stopVideo() {
        find<QPushButton>("but_video")->click();
        waitIdle();
    }

    time_t clock = 1000000;
};

}  // namespace

// Each typed value goes to the camera, and the expected values show what the camera keeps. Gain
// 700 and 99999999999999 become 600, -4 becomes 0, and offset 150 becomes 100. The stored
// preference and the field must both show the kept value, not the typed one.
TEST_F(Controls, NumericFieldsSetTheCameraAndStoreWhatItKept) {
    struct Case {
        const char* field;
        const char* typed;
        // Pointer to the camera getter that is read back for this field.
        int (Kolvi::*value)() const;
        const char* key;
        int want;  // the camera's value, and the stored one
    };
    const Case cases[] = {
        {"edit_gain", "700", &Kolvi::gain, "kel_gain", 600},
        {"edit_gain", "250", &Kolvi::gain, "kel_gain", 250},
        {"edit_gain", "-4", &Kolvi::gain, "kel_gain", 0},
        {"edit_gain", "99999999999999", &Kolvi::gain, "kel_gain", 600},
        {"edit_offset", "150", &Kolvi::offset, "kel_offset", 100},
        {"edit_offset", "42", &Kolvi::offset, "kel_offset", 42},
    };
    for (const Case& c : cases) {
        setField(c.field, c.typed);
        // Calls the getter the case chose on the controller's camera through the member pointer.
        EXPECT_EQ((app->camera()->*c.value)(), c.want) << c.field << " " << c.typed;
        EXPECT_EQ(YprefGetInt(c.key, -1, false), c.want) << c.field << " " << c.typed;
        EXPECT_EQ(text(c.field), QString::number(c.want)) << "the field shows the value used";
    }
}

// Valid values are set first, so the three refusals (a word, an empty field and "x1") can be seen
// leaving gain at 120 and the exposure at 0.5 s.
TEST_F(Controls, TextThatIsNotANumberChangesNothing) {
    setField("edit_gain", "120");
    setField("edit_exptime", "0.5");
    // The count is taken after the valid settings, so only the refusals add to it.
    const size_t notices = Notice::listSize();
    setField("edit_gain", "lots");
    setField("edit_offset", "");
    setField("edit_exptime", "x1");
    EXPECT_EQ(app->camera()->gain(), 120);
    EXPECT_EQ(YprefGetInt("kel_gain", -1, false), 120);
    EXPECT_EQ(YprefGetInt("kel_offset", -1, false), 10);
    EXPECT_FLOAT_EQ(app->camera()->exptime(), 0.5F);
    EXPECT_EQ(Notice::listSize(), notices + 3) << "each refusal is told";
}

// Index 1 of the binning menu gives bin 2. During video a choice of index 3 is refused: the menu
// snaps back to index 1 and the camera keeps bin 2.
TEST_F(Controls, BinningAppliesWhenIdleAndSnapsBackWhileAcquiring) {
    QComboBox* menu = find<QComboBox>("pop_binning");
    menu->setCurrentIndex(1);
    // setCurrentIndex does not emit activated in Qt, so the signal a user's choice would send is
    // emitted by hand.
    emit menu->activated(1);
    EXPECT_EQ(app->camera()->bin(), 2);

    startVideo();
    menu->setCurrentIndex(3);
    emit menu->activated(3);
    EXPECT_EQ(menu->currentIndex(), 1);
    EXPECT_EQ(app->camera()->bin(), 2);
    stopVideo();
}

TEST_F(Controls, MirrorBoxesMirrorTheShownImageAtOnceAndAreStored) {
    ImageView* view = find<ImageView>("view_image");
    const QImage original = view->image();
    ASSERT_FALSE(original.isNull());
    QCheckBox* box = find<QCheckBox>("chk_flipx");
    box->click();
    // Flip X is a horizontal mirror of the shown image, compared against Qt's own mirrored.
    EXPECT_EQ(view->image(), original.mirrored(true, false));
    EXPECT_EQ(YprefGetInt("kel_flipX", 0, false), 1);
    box->click();
    EXPECT_EQ(view->image(), original) << "toggled twice: first orientation again";
    // The default 1 differs from the expected 0, so a pass shows that 0 was stored and not that
    // the key was missing.
    EXPECT_EQ(YprefGetInt("kel_flipX", 1, false), 0);

    find<QCheckBox>("chk_flipy")->click();
    EXPECT_EQ(view->image(), original.mirrored(false, true));
    EXPECT_EQ(YprefGetInt("kel_flipY", 0, false), 1);
}

TEST_F(Controls, ReticleAndSaveBoxes) {
    find<QCheckBox>("chk_reticle")->click();
    EXPECT_EQ(find<ImageView>("view_image")->reticleMode(), 1);
    find<QCheckBox>("chk_reticle")->click();
    EXPECT_EQ(find<ImageView>("view_image")->reticleMode(), 0);
    find<QCheckBox>("chk_fits")->click();
    EXPECT_TRUE(app->writeFits());
}

// The text "101:420 51:370" spans columns 101 to 420 and rows 51 to 370, both inclusive, so 320
// columns and 320 rows. That is the 320 by 320 the camera must report.
TEST_F(Controls, WindowGeometryIsSentStoredAndFollowedByOneExposure) {
    find<QCheckBox>("chk_window")->setChecked(true);
    const auto before = app->lastImage();
    setField("edit_window", "101:420 51:370");
    // A geometry change ends with one exposure: the last image must change and the run must end.
    ASSERT_TRUE(waitFor([&] { return app->lastImage() != before && !app->running(); }, kWait));
    EXPECT_EQ(app->camera()->w(), 320u);
    EXPECT_EQ(app->camera()->h(), 320u);
    EXPECT_EQ(YprefGetString("kel_window", "", false), "101:420 51:370");
    EXPECT_EQ(YprefGetInt("kel_useWindow", 0, false), 1);
}

// During video the window box is disabled, so the click alone reaches no handler. The direct
// action_pref call delivers the click anyway, and the controller must refuse with one notice,
// leave kel_useWindow at 0 and keep the video going.
TEST_F(Controls, WindowGeometryCannotChangeDuringVideo) {
    startVideo();
    const size_t notices = Notice::listSize();
    EXPECT_FALSE(find<QCheckBox>("chk_window")->isEnabled());
    find<QCheckBox>("chk_window")->click();
    app->action_pref(find<QCheckBox>("chk_window"));  // as a queued click would arrive
    EXPECT_EQ(Notice::listSize(), notices + 1);
    EXPECT_EQ(YprefGetInt("kel_useWindow", 0, false), 0);
    EXPECT_TRUE(app->running()) << "the video goes on";
    stopVideo();
}

// A colour camera offers the red and blue balance fields, and each stores the number typed.
TEST_F(Controls, WhiteBalanceOnAColourCameraIsStored) {
    setField("edit_wbred", "60");
    setField("edit_wblue", "80");
    EXPECT_EQ(YprefGetInt("kel_whiteBalance_red", 0, false), 60);
    EXPECT_EQ(YprefGetInt("kel_whiteBalance_blue", 0, false), 80);
    waitIdle();
}

TEST_F(Controls, TemperatureIsReadWithAGrowingInterval) {
    // Ticks at the seconds of the schedule 0, 1, 3, 6, 10 read; the ones between do not.
    const time_t start = clock;
    std::vector<int> readings;
    for (int second = 0; second <= 11; ++second) {
        clock = start + second;
        // A reading shows as a change in tempInterval across one tick. The gaps 1, 2, 3 and 4 s
        // between readings give the seconds 0, 1, 3, 6 and 10, so seconds 2, 4, 5, 7, 8, 9 and 11
        // change nothing.
        const int64_t interval = app->tempInterval();
        app->fireTimer(nullptr);
        if (app->tempInterval() != interval) readings.push_back(second);
    }
    EXPECT_EQ(readings, (std::vector<int>{0, 1, 3, 6, 10}));
    EXPECT_TRUE(waitFor([this] { return !text("edit_temp").isEmpty(); }, kWait));
    EXPECT_TRUE(waitFor([this] { return !text("edit_cool").isEmpty(); }, kWait));

    // "Apply" brings the next reading to at most 2 s after the last one.
    app->action_pref(find<QPushButton>("but_apply"));
    waitIdle();
    // Second 12 is 2 s after the reading at 10, sooner than the next scheduled reading at 15 (10
    // plus a gap of 5). So only Apply can make this tick read.
    clock = start + 12;
    const int64_t interval = app->tempInterval();
    app->fireTimer(nullptr);
    EXPECT_EQ(app->tempInterval(), interval + 1) << "read 2 s after the last reading";
}

// Runs once in video and once in a 30 s exposure. In each run one tick must take a reading that
// updates both fields and adds exactly one graph sample equal to the camera's temperature. The
// loop, which has a zero interval, must not start a new run over the running one.
TEST_F(Controls, TemperatureGoesOnWhileAcquiringAndIsGraphedButTheLoopWaits) {
    struct Run {
        const char* button;
        const char* exptime;  // an exposure far longer than the test
    };
    const Run runs[] = {{"but_video", "0.01"}, {"but_image", "30"}};
    const TemperatureGraph* graph = app->temperatureGraph();
    ASSERT_NE(graph, nullptr);
    find<QCheckBox>("chk_loop")->setChecked(true);
    find<QLineEdit>("edit_loop")->setText("0");
    for (const Run& run : runs) {
        SCOPED_TRACE(run.button);
        setField("edit_exptime", run.exptime);
        find<QPushButton>(run.button)->click();
        ASSERT_TRUE(waitFor([this] { return app->running(); }, kWait));
        // Emptied so that the check below sees a value written by this reading.
        find<QLineEdit>("edit_temp")->clear();
        const size_t samples = graph->samples().size();
        // Moving the clock by the largest interval makes a reading due, however far the schedule
        // has grown.
        clock += AppDelegate::kTempIntervalMax;
        app->fireTimer(nullptr);
        EXPECT_TRUE(waitFor([&] { return graph->samples().size() == samples + 1; }, kWait));
        EXPECT_FALSE(text("edit_temp").isEmpty());
        EXPECT_FALSE(text("edit_cool").isEmpty());
        EXPECT_DOUBLE_EQ(graph->samples().back().temperature, double(app->camera()->temperature()));
        EXPECT_TRUE(app->running()) << "neither the reading nor the loop ended the run";
        find<QPushButton>(run.button)->click();  // Stop
        waitIdle();
    }
    find<QCheckBox>("chk_loop")->setChecked(false);
}

// With loop mode on, a tick starts an exposure only once the loop interval in seconds has passed:
// 3600 holds it back, and 0 lets it start at once.
TEST_F(Controls, LoopModeStartsTheNextExposureWhenTheIntervalHasPassed) {
    setField("edit_exptime", "0.01");
    find<QCheckBox>("chk_loop")->setChecked(true);
    find<QLineEdit>("edit_loop")->setText("3600");
    app->fireTimer(nullptr);
    EXPECT_FALSE(app->running()) << "an hour has not passed";
    find<QLineEdit>("edit_loop")->setText("0");
    const auto before = app->lastImage();
    app->fireTimer(nullptr);
    EXPECT_TRUE(waitFor([&] { return app->lastImage() != before; }, kWait));
}

TEST_F(Controls, ApplyTakesOverThePreferencesAndTakesOneExposure) {
    const std::string folder = env.root() + "/new/nested/frames";
    app->action_menu(menuItem("menu_preferences"));
    EXPECT_TRUE(app->preferencesPanel()->isVisible());
    EXPECT_EQ(text("edit_fitspath").toStdString(), data);

    find<QCheckBox>("chk_autostart")->setChecked(true);
    find<QLineEdit>("edit_fitspath")->setText(QString::fromStdString(folder));
    find<QLineEdit>("edit_run")->setText("10000");
    find<QLineEdit>("edit_offset")->setText("33");
    find<QLineEdit>("edit_gain")->setText("44");
    find<QLineEdit>("edit_setpoint")->setText("-12.5");
    // Index 1 of the video-depth menu gives 16 bits; the 8-bit default shows as "8" in the cancel
    // test.
    find<QComboBox>("pop_vbits")->setCurrentIndex(1);
    const auto before = app->lastImage();
    find<QPushButton>("but_apply")->click();

    EXPECT_FALSE(app->preferencesPanel()->isVisible());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(app->fitsPath().toStdString(), folder);
    EXPECT_EQ(YprefGetString("kel_fitspath", "", false), folder);
    EXPECT_EQ(YprefGetInt("kel_autostart", 0, false), 1);
    EXPECT_EQ(app->runNumber(), 1);
    EXPECT_EQ(YprefGetInt("kel_fileNumber", 0, false), 1);
    EXPECT_EQ(app->camera()->offset(), 33);
    EXPECT_EQ(app->camera()->gain(), 44);
    EXPECT_DOUBLE_EQ(YprefGetDouble("kel_setpoint", 0, false), -12.5);
    EXPECT_EQ(app->videoBits(), 16);
    // Like a geometry change, Apply ends with one exposure.
    EXPECT_TRUE(waitFor([&] { return app->lastImage() != before && !app->running(); }, kWait));
}

// No folder can be created under /proc, so Apply falls back to the private home, both for the path
// in use and for the stored one.
TEST_F(Controls, ApplyWithAnImpossibleDataFolderUsesHome) {
    app->action_menu(menuItem("menu_preferences"));
    find<QLineEdit>("edit_fitspath")->setText("/proc/astrelle-cannot-be-here");
    find<QPushButton>("but_apply")->click();
    EXPECT_EQ(app->fitsPath().toStdString(), env.home());
    EXPECT_EQ(YprefGetString("kel_fitspath", "", false), env.home());
    waitIdle();
}

// Apply during video sets the offset at once. The geometry part is refused with one notice, and
// the video goes on.
TEST_F(Controls, ApplyDuringVideoAppliesAllButTheGeometry) {
    startVideo();
    app->action_menu(menuItem("menu_preferences"));
    find<QLineEdit>("edit_offset")->setText("21");
    const size_t notices = Notice::listSize();
    find<QPushButton>("but_apply")->click();
    EXPECT_EQ(app->camera()->offset(), 21);
    EXPECT_EQ(Notice::listSize(), notices + 1) << "the geometry notice";
    EXPECT_TRUE(app->running()) << "the video goes on";
    stopVideo();
}

// The plain fixture: launched but never started up.
class BeforeStartUp : public AppFixture {};

// Before start-up the Preferences item leaves the panel hidden.
TEST_F(BeforeStartUp, MenuIgnoresEverythingButHelp) {
    app->action_menu(app->mainWindow()->findChild<QAction*>("menu_preferences"));
    EXPECT_FALSE(app->preferencesPanel()->isVisible());
}

// Over twelve turns the bin index alternates between 0 and 1, the window box is off every third
// turn, and four window texts cycle, the fourth written with spaces. Each turn the geometry
// worker's exposure press can cross the loop tick's press. Afterwards one exposure must show an
// image of exactly the camera's current size.
TEST_F(Controls, GeometryChangedWhileLoopExposuresRunLeavesEveryFrameWhole) {
    setField("edit_exptime", "0.001");
    find<QCheckBox>("chk_loop")->setChecked(true);
    find<QLineEdit>("edit_loop")->setText("0");
    QComboBox* binning = find<QComboBox>("pop_binning");
    QCheckBox* window = find<QCheckBox>("chk_window");
    const char* const windows[] = {"101:164 51:90", "1:640 1:480", "1:32 1:8", "200 100 400 300"};
    constexpr int kTurns = 12;
    for (int turn = 0; turn < kTurns; ++turn) {
        waitIdle();
        const int bin = turn % 2;
        binning->setCurrentIndex(bin);
        emit binning->activated(bin);
        window->setChecked(turn % 3 != 2);
        // The new geometry goes to the camera from a worker, which then presses the
        // exposure button; the loop's press comes in meanwhile.
        setField("edit_window", windows[turn % 4]);
        app->fireTimer(nullptr);
        if (turn % 4 == 3) {  // 8 bits per pixel in video against 24 in exposures
            // The geometry worker's own press must have come, or it would stop the video.
            ASSERT_TRUE(
                waitFor([this] { return !app->running() && app->backgroundJobs() == 0; }, kWait));
            startVideo();
            stopVideo();
            // startVideo left 0.01 s, so the loop turns go back to 0.001 s.
            setField("edit_exptime", "0.001");
        }
    }
    find<QCheckBox>("chk_loop")->setChecked(false);
    // Loop mode goes off first, then all workers and runs must drain, so the final exposure is the
    // only one.
    ASSERT_TRUE(waitFor([this] { return !app->running() && app->backgroundJobs() == 0; }, kWait));
    expose();
    const QImage& shown = find<ImageView>("view_image")->image();
    EXPECT_EQ(shown.width(), int(app->camera()->w()));
    EXPECT_EQ(shown.height(), int(app->camera()->h()));
}

TEST_F(Controls, FolderChooserFillsTheDataFolderThatApplyTakesOver) {
    const std::string chosen = env.root() + "/chosen";
    fs::create_directories(chosen);
    struct Asked {
        QWidget* parent = nullptr;
        QString start;
    } asked;
    QString answer;
    // The chooser records its parent and starting folder and returns `answer`. An empty answer
    // acts as a cancelled dialog.
    app->setFolderChooser([&](QWidget* parent, const QString& start) {
        asked = {parent, start};
        return answer;
    });
    app->action_menu(menuItem("menu_preferences"));
    answer = "";  // the dialog cancelled: the field stays
    find<QPushButton>("but_choosefolder")->click();
    EXPECT_EQ(asked.parent, app->preferencesPanel());
    EXPECT_EQ(asked.start.toStdString(), data);
    EXPECT_EQ(text("edit_fitspath").toStdString(), data);
    answer = QString::fromStdString(chosen);
    find<QPushButton>("but_choosefolder")->click();
    EXPECT_EQ(text("edit_fitspath").toStdString(), chosen);
    EXPECT_EQ(app->fitsPath().toStdString(), data) << "only Apply takes it over";
    find<QPushButton>("but_apply")->click();
    EXPECT_EQ(app->fitsPath().toStdString(), chosen);
    EXPECT_EQ(YprefGetString("kel_fitspath", "", false), chosen);
    waitIdle();
}

TEST_F(Controls, CancelOrEscapeClosesThePreferencesAndForgetsWhatWasTyped) {
    struct Case {
        const char* how;
        std::function<void()> cancel;
    };
    const Case cases[] = {
        {"Cancel", [this] { find<QPushButton>("but_cancel")->click(); }},
        {"Escape", [this] { QTest::keyClick(find<QLineEdit>("edit_run"), Qt::Key_Escape); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        app->action_menu(menuItem("menu_preferences"));
        // Read before typing, to compare after the panel is opened again.
        const QString setpoint = text("edit_setpoint");
        const QString run = text("edit_run");
        find<QCheckBox>("chk_autostart")->setChecked(true);
        find<QLineEdit>("edit_fitspath")->setText("/tmp/elsewhere");
        find<QLineEdit>("edit_setpoint")->setText("-33");
        find<QLineEdit>("edit_run")->setText("77");
        find<QComboBox>("pop_vbits")->setCurrentIndex(1);
        c.cancel();
        EXPECT_FALSE(app->preferencesPanel()->isVisible());
        EXPECT_EQ(app->fitsPath().toStdString(), data);
        EXPECT_EQ(YprefGetInt("kel_autostart", 0, false), 0);
        EXPECT_EQ(app->videoBits(), 8);
        // Opened again, the panel shows what is in use, also in the fields it does not refill.
        app->action_menu(menuItem("menu_preferences"));
        EXPECT_FALSE(find<QCheckBox>("chk_autostart")->isChecked());
        EXPECT_EQ(text("edit_fitspath").toStdString(), data);
        EXPECT_EQ(text("edit_setpoint"), setpoint);
        EXPECT_EQ(text("edit_run"), run);
        EXPECT_EQ(find<QComboBox>("pop_vbits")->currentText(), "8");
        // Hidden by hand, so the next case opens the panel from closed.
        app->preferencesPanel()->hide();
    }
}

TEST_F(Controls, MenuItemsKeepTheWordThatSelectsThem) {
    // The menu tells its items apart by these words, the first one found winning.
    const char* const words[] = {"Help", "Preferences", "Logfile", "DataPath", "AppSupport"};
    const std::pair<const char*, const char*> items[] = {{"menu_help", "Help"},
                                                         {"menu_preferences", "Preferences"},
                                                         {"menu_logfile", "Logfile"},
                                                         {"menu_datapath", "DataPath"},
                                                         {"menu_appsupport", "AppSupport"}};
    // Each title must contain its own word and no word earlier in the list. For example, a
    // Preferences title that also held "Help" would be taken for the Help item.
    for (const auto& [name, word] : items) {
        const QString title = menuItem(name)->text();
        const auto first = std::find_if(std::begin(words), std::end(words), [&](const char* w) {
            return title.contains(QLatin1String(w));
        });
        ASSERT_NE(first, std::end(words)) << name;
        EXPECT_STREQ(*first, word) << title.toStdString();
    }
}
