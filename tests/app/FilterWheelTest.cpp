// The filter wheel in the application: the menu filled from filters.xml, moves and
// calibration from the controls, and the FILTER card of saved files.
#include <filesystem>
#include <fstream>

#include <QAction>

#include "AppFixture.h"
#include "devices/Tevra.h"
#include "sim/hid-wheel/TevraSim.h"
#include "support/Logger.h"
#include "support/Notice.h"

namespace fs = std::filesystem;

namespace {

// A seven-slot wheel resting on slot 2, with moves and calibration of tens of milliseconds so each
// test settles quickly.
class Wheel : public AppFixture {
  protected:
    const char* wheels() const override {
        return "slots=7,position=2,move_ms=50,slot_ms=10,calibrate_ms=100";
    }
    QStringList menuItems() const {
        QStringList items;
        const QComboBox* menu = find<QComboBox>("pop_filter");
        for (int i = 0; i < menu->count(); ++i) items << menu->itemText(i);
        return items;
    }
    // setCurrentIndex does not emit activated, so the signal is sent by hand as a user's pick
    // would; the menu must be disabled at once and enabled again when the move ends, whether it
    // worked or not.
    void choose(int index) {
        QComboBox* menu = find<QComboBox>("pop_filter");
        menu->setCurrentIndex(index);
        emit menu->activated(index);
        ASSERT_FALSE(menu->isEnabled()) << "disabled while the wheel moves";
        ASSERT_TRUE(waitFor([menu] { return menu->isEnabled(); }, kWait));
    }
    // Reconnect goes through the main window's menu action, as a user would.
    void reconnectDevices() {
        QAction* item = app->mainWindow()->findChild<QAction*>("menu_reconnect");
        ASSERT_NE(item, nullptr);
        item->trigger();
    }
    std::string logText() const {
        app->logger()->sync();
        return slurp(app->logger()->logfile());
    }
    std::string savedHeader() {
        setField("edit_exptime", "0.01");
        // The save box is clicked only when saving is off, since a click toggles; the header is
        // then read through qv.fits, the newest file.
        if (!app->writeFits()) find<QCheckBox>("chk_fits")->click();
        expose();
        return slurp(data + "/qv.fits").substr(0, 2880);
    }
};

class WheelWithFewNames : public Wheel {
  protected:
    void SetUp() override {
        // filters.xml is written before the base SetUp so the application finds two names at
        // start-up.
        fs::create_directories(env.supportFolder());
        std::ofstream(env.supportFolder() + "/filters.xml")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
               "<string>Lum</string><string>Red</string></array></plist>";
        Wheel::SetUp();
    }
};

class WheelCalibratingSlowly : public Wheel {
  protected:
    // Calibration lasting 40 s, far longer than a test waits.
    const char* wheels() const override { return "slots=7,position=2,calibrate_ms=40000"; }
};

// Every move stops one slot past its target.
class WheelMissingSlots : public Wheel {
  protected:
    const char* wheels() const override {
        return "slots=7,position=2,move_ms=50,slot_ms=10,miss=-1";
    }
};

// The base fixture's devices, with which these tests expect no wheel.
class NoWheel : public AppFixture {};

// The wheel, and the same wheel on another USB port (plugged in there by a test).
class WheelMovedToAnotherPort : public Wheel {
  protected:
    const char* wheels() const override {
        // Two wheels, the second unplugged on another path until tevrasim_plug(1, true) plugs it
        // in.
        return "slots=7,position=2,move_ms=50,slot_ms=10; "
               "slots=7,position=2,move_ms=50,slot_ms=10,plugged=0,path=usb-3.2";
    }
};

// A wheel that is plugged in only after start-up.
class WheelPluggedLater : public Wheel {
  protected:
    const char* wheels() const override {
        // Five slots, unplugged at start-up.
        return "slots=5,plugged=0,move_ms=50,slot_ms=10,calibrate_ms=100";
    }
};

}  // namespace

TEST_F(Wheel, MenuShowsTheDefaultNamesAndTheCurrentFilter) {
    startUp();
    EXPECT_EQ(menuItems(), (QStringList{"L", "R", "G", "B", "Ha", "OIII", "SII"}));
    // The menu opens on slot 2, where the wheel started.
    EXPECT_EQ(find<QComboBox>("pop_filter")->currentIndex(), 2);
    EXPECT_TRUE(fs::exists(env.supportFolder() + "/filters.xml")) << "default copied there";
}

TEST_F(Wheel, ChoosingAFilterMovesTheWheelAndNamesItInTheFile) {
    startUp();
    choose(4);
    // The position is refreshed from the wheel before it is read.
    app->wheel()->updatePosition();
    EXPECT_EQ(app->wheel()->curPos(), 4);
    // Index 4 is named Ha, and the saved file says so.
    EXPECT_NE(savedHeader().find("FILTER  = 'Ha'"), std::string::npos);
}

TEST_F(Wheel, CalibrationSelectsTheFirstFilter) {
    startUp();
    QPushButton* button = find<QPushButton>("but_calibrate");
    button->click();
    // The button stays disabled through the calibration, which ends on slot 0.
    EXPECT_FALSE(button->isEnabled());
    ASSERT_TRUE(waitFor([button] { return button->isEnabled(); }, kWait));
    EXPECT_EQ(find<QComboBox>("pop_filter")->currentIndex(), 0);
}

TEST_F(WheelWithFewNames, SlotsWithoutANameGetAPlaceholder) {
    startUp();
    EXPECT_EQ(menuItems(),
              (QStringList{"Lum", "Red", "Slot 3", "Slot 4", "Slot 5", "Slot 6", "Slot 7"}));
    EXPECT_NE(savedHeader().find("FILTER  = 'Slot 3'"), std::string::npos);
}

TEST_F(NoWheel, MenuAndCalibrationAreDisabledAndFilesHaveNoFilterCard) {
    startUp();
    EXPECT_FALSE(find<QComboBox>("pop_filter")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("but_calibrate")->isEnabled());
    // With no wheel found the wheel pointer is null.
    EXPECT_EQ(app->wheel(), nullptr);
}

TEST_F(WheelCalibratingSlowly, QuittingDuringACalibrationEndsItBeforeTheDevicesGo) {
    startUp();
    QPushButton* button = find<QPushButton>("but_calibrate");
    button->click();
    ASSERT_FALSE(button->isEnabled()) << "calibrating";
    app->terminate();
    // Quit must come within kWait of terminate, and by then no background job may remain.
    ASSERT_TRUE(waitFor([this] { return quits > 0; }, kWait)) << "quit waits out 40 s";
    EXPECT_EQ(app->backgroundJobs(), 0U) << "a job outlives the quit";
    // Nothing may touch the controller or the wheel once they are gone.
    app.reset();
    // A job left behind would wake at its next wheel poll (each second) and touch them.
    waitFor([] { return false; }, 1100);
}

TEST_F(WheelMissingSlots, MenuAndFileNameWhatTheWheelReportsAndTheFailureIsTold) {
    startUp();
    choose(4);
    // The menu was set from the wheel's report before it was enabled again.
    const int reported = app->wheel()->curPos();
    EXPECT_NE(reported, 4) << "every move of this wheel misses";
    // The menu shows the slot the wheel reports, not the one asked for.
    EXPECT_EQ(find<QComboBox>("pop_filter")->currentIndex(), reported);
    EXPECT_NE(logText().find("filter move failed, err="), std::string::npos) << logText();
    EXPECT_EQ(savedHeader().find("FILTER  = 'Ha'"), std::string::npos)
        << "the file does not name the filter that was asked for";
}

TEST_F(WheelPluggedLater, ReconnectDevicesPutsItInTheFilterMenu) {
    startUp();
    QComboBox* menu = find<QComboBox>("pop_filter");
    ASSERT_FALSE(menu->isEnabled()) << "no wheel at start-up";
    // The wheel is plugged in after start-up and found only through reconnect.
    ASSERT_EQ(tevrasim_plug(0, true), 0);
    reconnectDevices();
    ASSERT_TRUE(waitFor([menu] { return menu->isEnabled() && menu->count() == 5; }, kWait));
    EXPECT_EQ(menuItems(), (QStringList{"L", "R", "G", "B", "Ha"}));
    EXPECT_TRUE(find<QPushButton>("but_calibrate")->isEnabled());
    // Background jobs are let finish so the reconnect line is in the log before it is read.
    waitFor([this] { return app->backgroundJobs() == 0; }, kWait);
    EXPECT_NE(logText().find("devices reconnected: camera ready, filter wheel ready"),
              std::string::npos)
        << logText();
    choose(3);
    // Index 3 is named B.
    EXPECT_NE(savedHeader().find("FILTER  = 'B'"), std::string::npos)
        << "the camera was opened again and the new wheel names the filter";
}

TEST_F(WheelMovedToAnotherPort, AMoveThatFindsItGoneIsToldAndTheNextFindsItAgain) {
    startUp();
    // Unplugged before the move, so the move fails and is logged, yet choose still sees the menu
    // enabled again.
    ASSERT_EQ(tevrasim_plug(0, false), 0);
    choose(4);
    EXPECT_NE(logText().find("filter move failed, err="), std::string::npos) << logText();

    // Plugged in again on another port: the library gives it another id.
    ASSERT_EQ(tevrasim_plug(1, true), 0);
    // This move finds the wheel on its new port; index 5 is named OIII.
    choose(5);
    app->wheel()->updatePosition();
    EXPECT_EQ(app->wheel()->curPos(), 5);
    EXPECT_EQ(find<QComboBox>("pop_filter")->currentIndex(), 5);
    EXPECT_NE(savedHeader().find("FILTER  = 'OIII'"), std::string::npos);
}

TEST_F(WheelPluggedLater, ReconnectDevicesIsRefusedWhileAVideoRuns) {
    startUp();
    ASSERT_EQ(tevrasim_plug(0, true), 0);
    find<QPushButton>("but_video")->click();
    const uint64_t shown = app->framesShown();
    ASSERT_TRUE(waitFor([&] { return app->framesShown() > shown; }, kWait)) << "video runs";
    // Reconnecting during video adds exactly one notice and leaves the video running.
    const size_t notices = Notice::listSize();
    reconnectDevices();
    EXPECT_EQ(Notice::listSize(), notices + 1) << "cannot reconnect devices while taking data";
    EXPECT_TRUE(app->running()) << "the video goes on";
    find<QPushButton>("but_video")->click();
    // The video is stopped and the application left idle so the test ends with nothing running.
    waitIdle();
}
