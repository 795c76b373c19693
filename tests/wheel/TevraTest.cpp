// The application's filter-wheel object, locally over libTevraFilter and the simulated
// wheels, and remotely against a scripted loopback server.
#include "devices/Tevra.h"

#include <cstring>
#include <thread>

#include "remote/Orvik.h"
#ifdef HAVE_SERVER_PROCESS
#include "ServerProcess.h"
#endif
#include "tests/wheel/ScriptedServer.h"
#include "tests/wheel/WheelTestSupport.h"

namespace wheeltest {
namespace {

using TevraLocal = WheelFixture;

// A second of the wheel's limits lasts 2 ms and it is polled every 2 ms: the 20 s and 40 s
// limits pass in a fraction of a second.
const Tevra::Timing kFast{std::chrono::milliseconds(2), std::chrono::milliseconds(2)};

// Only 3000 and 3001 have strings; 0, neighbouring codes such as 2999 and 3002, and -1 all give
// nullptr.
TEST(TevraErrorString, KnowsOnlyItsOwnCodes) {
    EXPECT_STREQ(Tevra::errorString(3000), "Orvik/Tevra: error");
    EXPECT_STREQ(Tevra::errorString(3001), "Orvik/Tevra: timeout");
    for (int code : {0, 1, 2000, 2999, 3002, -1}) EXPECT_EQ(Tevra::errorString(code), nullptr);
}

TEST_F(TevraLocal, ScanListsTheWheelsThatOpen) {
    // The first wheel's open fails, so scan lists only the second one, with ID 1; scan opens each
    // wheel to read its slot count and then closes it again.
    ASSERT_EQ(tevrasim_configure(("open_fails=1; slots=5," + kQuick).c_str()), 2);
    const auto wheels = Tevra::scan(nullptr);
    ASSERT_EQ(wheels.size(), 1u);
    EXPECT_EQ(wheels[0].ID, 1);
    EXPECT_EQ(wheels[0].Name, "Tevra");
    EXPECT_EQ(wheels[0].slotNum, 5);
    EXPECT_EQ(tevrasim_open_handles(1), 0) << "closed again";

    ASSERT_EQ(tevrasim_configure("none"), 0);
    EXPECT_TRUE(Tevra::scan(nullptr).empty());
}

TEST_F(TevraLocal, SetupReadsSlotsAndPositionAndClosesAgain) {
    ASSERT_EQ(tevrasim_configure("slots=7,position=4"), 1);
    const auto wheels = Tevra::scan(nullptr);
    ASSERT_EQ(wheels.size(), 1u);
    // Before setup the wheel has no slots, so numPos reads 0.
    Tevra wheel(nullptr);
    EXPECT_EQ(wheel.numPos(), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(wheel.setup(wheels[0].ID), 0);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    // Setup writes a trace line to stderr naming the id it set up.
    EXPECT_NE(trace.find("-[Tevra setup:](0)\n"), std::string::npos) << trace;
    EXPECT_EQ(wheel.numPos(), 7);
    EXPECT_EQ(wheel.curPos(), 4);
    EXPECT_EQ(tevrasim_open_handles(0), 0);
}

TEST_F(TevraLocal, SetupOfUnknownWheelFails) {
    ASSERT_EQ(tevrasim_configure("slots=7"), 1);
    ASSERT_EQ(TevraGetNum(), 1);
    Tevra wheel(nullptr);
    // Id 5 is not among the one enumerated wheel, so setup fails and numPos stays 0.
    EXPECT_EQ(wheel.setup(5), Tevra::kError);
    EXPECT_EQ(wheel.numPos(), 0);
}

TEST_F(TevraLocal, UpdatePositionBeforeSetupOpensNothing) {
    ASSERT_EQ(tevrasim_configure("slots=7"), 1);
    ASSERT_EQ(TevraGetNum(), 1);
    Tevra wheel(nullptr);
    // Locally, a wheel that was never set up refuses the read: no command reaches the simulated
    // wheel and no handle is opened.
    EXPECT_EQ(wheel.updatePosition(), Tevra::kError);
    EXPECT_EQ(tevrasim_commands(0, nullptr, 0), 0);
    EXPECT_EQ(tevrasim_open_handles(0), 0);
}

TEST_F(TevraLocal, MoveWaitsUntilTheWheelStops) {
    // The wheel needs about two polls to arrive.
    ASSERT_EQ(tevrasim_configure("slots=7,move_ms=1500,slot_ms=0"), 1);
    const auto wheels = Tevra::scan(nullptr);
    ASSERT_EQ(wheels.size(), 1u);
    Tevra wheel(nullptr);
    ASSERT_EQ(wheel.setup(wheels[0].ID), 0);
    ::testing::internal::CaptureStderr();
    // Setup has closed the wheel, so the move opens it again, sends the target, polls until the
    // wheel stops and closes it.
    EXPECT_EQ(wheel.moveToPosition(3), 0);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(wheel.curPos(), 3);
    EXPECT_EQ(tevrasim_position(0), 3);
    EXPECT_EQ(tevrasim_open_handles(0), 0) << "closed when the move ended";
    EXPECT_NE(trace.find("-[Tevra moveToPosition:](3): ident=0\n"), std::string::npos) << trace;
    // The move is waited for with a limit of 20, while calibration uses 40.
    EXPECT_NE(trace.find("-[Tevra waitForMove:](20) ident=0\n"), std::string::npos) << trace;
}

TEST_F(TevraLocal, CalibrationEndsOnTheFirstSlot) {
    ASSERT_EQ(tevrasim_configure("slots=5,position=3,calibrate_ms=1200"), 1);
    ASSERT_EQ(TevraGetNum(), 1);
    Tevra wheel(nullptr);
    // Setup reads the starting slot 3; calibrating must leave the wheel on slot 0.
    ASSERT_EQ(wheel.setup(0), 0);
    EXPECT_EQ(wheel.curPos(), 3);
    EXPECT_EQ(wheel.calibrate(), 0);
    EXPECT_EQ(wheel.curPos(), 0);
    EXPECT_EQ(tevrasim_open_handles(0), 0);
}

TEST_F(TevraLocal, RefusedMoveIsAnError) {
    ASSERT_EQ(tevrasim_configure("slots=5"), 1);
    ASSERT_EQ(TevraGetNum(), 1);
    Tevra wheel(nullptr);
    ASSERT_EQ(wheel.setup(0), 0);
    ASSERT_EQ(tevrasim_error(0), 0);
    // After tevrasim_error(0) the move returns kError, and the handle is still closed afterwards.
    EXPECT_EQ(wheel.moveToPosition(2), Tevra::kError);
    EXPECT_EQ(tevrasim_open_handles(0), 0);
}

TEST_F(TevraLocal, FailedReadDuringMoveEndsTheWaitAtOnce) {
    ASSERT_EQ(tevrasim_configure("slots=7,move_ms=60000"), 1);
    ASSERT_EQ(TevraGetNum(), 1);
    Tevra wheel(nullptr);
    ASSERT_EQ(wheel.setup(0), 0);
    // Waits until the simulated wheel is in motion, then unplugs it so that the next position read
    // fails during the 60 s move.
    std::thread unplug([] {
        if (waitUntil([] { return tevrasim_position(0) < 0; })) tevrasim_plug(0, false);
    });
    // The failed read ends the wait at once with kError instead of running into the 20 s limit.
    EXPECT_EQ(wheel.moveToPosition(4), Tevra::kError);
    unplug.join();
    EXPECT_EQ(wheel.curPos(), 0) << "the last slot read";
    EXPECT_EQ(tevrasim_open_handles(0), 0);
}

TEST_F(TevraLocal, WheelThatNeverStopsTimesOut) {
    ASSERT_EQ(tevrasim_configure("slots=7,move_ms=600000,calibrate_ms=600000"), 1);
    ASSERT_EQ(TevraGetNum(), 1);
    // The link is built explicitly so that the kFast timing can be passed with it.
    Tevra wheel(WheelLink::over(nullptr), kFast);
    ASSERT_EQ(wheel.setup(0), 0);
    ::testing::internal::CaptureStderr();
    // The wheel is still moving when the limit passes: kTimeout, and curPos is -1 because no slot
    // was read.
    EXPECT_EQ(wheel.moveToPosition(2), Tevra::kTimeout);
    EXPECT_EQ(wheel.curPos(), -1);
    EXPECT_EQ(wheel.calibrate(), Tevra::kTimeout);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("-[Tevra waitForMove:](20) ident=0\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("-[Tevra waitForMove:](40) ident=0\n"), std::string::npos) << trace;
    EXPECT_EQ(tevrasim_open_handles(0), 0);
}

// Polled often, with the limits of real seconds: quick simulated moves still arrive.
const Tevra::Timing kQuickPolls{std::chrono::milliseconds(20), std::chrono::seconds(1)};

TEST_F(TevraLocal, AFailedMoveReportsTheSlotTheWheelStandsOn) {
    // errors=1 makes the first move fail, while kQuick keeps the moves short enough for
    // kQuickPolls.
    ASSERT_EQ(tevrasim_configure(("slots=7,position=1,errors=1," + kQuick).c_str()), 1);
    ASSERT_EQ(TevraGetNum(), 1);
    Tevra wheel(WheelLink::over(nullptr), kQuickPolls);
    ASSERT_EQ(wheel.setup(0), 0);
    EXPECT_EQ(wheel.moveToPosition(4), Tevra::kError);
    ASSERT_GE(tevrasim_position(0), 0);
    // After the failure the wheel reads its slot again, so curPos matches the simulated slot.
    EXPECT_EQ(wheel.curPos(), tevrasim_position(0)) << "not the -1 of a wheel in motion";
    EXPECT_EQ(tevrasim_open_handles(0), 0);
    // The wheel works again after its error: the next move arrives.
    EXPECT_EQ(wheel.moveToPosition(4), 0);
    EXPECT_EQ(wheel.curPos(), 4);
}

TEST_F(TevraLocal, RescanFindsAWheelPluggedInLater) {
    // The wheel starts unplugged, so neither scan nor rescan finds it.
    ASSERT_EQ(tevrasim_configure("slots=5,plugged=0"), 1);
    Tevra wheel(nullptr);
    EXPECT_TRUE(Tevra::scan(nullptr).empty());
    EXPECT_EQ(wheel.rescan(), Tevra::kError);
    EXPECT_EQ(wheel.numPos(), 0);
    ASSERT_EQ(tevrasim_plug(0, true), 0);
    // Once plugged in, rescan sets the wheel up: 5 slots, standing on slot 0.
    EXPECT_EQ(wheel.rescan(), 0);
    EXPECT_EQ(wheel.numPos(), 5);
    EXPECT_EQ(wheel.curPos(), 0);
    EXPECT_EQ(wheel.rescan(), 0);  // still there: kept
    EXPECT_EQ(tevrasim_open_handles(0), 0);
}

// A wheel link whose wheel ends every move on `stopsOn`, or fails its reads.
class FakeWheelLink : public WheelLink {
  public:
    // The slot every move ends on, whatever slot was asked for.
    int stopsOn = 2;
    // Reports one wheel when countStatus is 0; any other status gives zero wheels and is passed
    // back as the result.
    int countWheels(int* count) override {
        *count = countStatus == 0 ? 1 : 0;
        return countStatus;
    }
    int describeWheel(int /*index*/, WheelInfo* info) override {
        *info = WheelInfo{0, "Fake", 7};
        return 0;
    }
    int open(int /*id*/) override { return 0; }
    void close(int /*id*/) override {}
    int slotCount(int /*id*/, int* slots) override {
        *slots = 7;
        return 0;
    }
    // Never reports a wheel in motion, so a move's wait ends at the first poll.
    int position(int /*id*/, int* slot) override {
        *slot = slot_;
        return 0;
    }
    int move(int /*id*/, int /*slot*/) override {
        slot_ = stopsOn;
        return 0;
    }
    int calibrate(int /*id*/) override {
        slot_ = 0;
        return 0;
    }
    // Status countWheels returns; tests set it to make counting fail.
    int countStatus = 0;

  private:
    // Starts on slot 0, where setup finds the wheel.
    int slot_ = 0;
};

TEST(TevraFakeLink, AMoveThatStopsOnAnotherSlotIsReported) {
    auto link = std::make_unique<FakeWheelLink>();
    FakeWheelLink* fake = link.get();
    Tevra wheel(std::move(link), kFast);
    ASSERT_EQ(wheel.setup(0), 0);
    // Asked for slot 3 but stopped on 2: kMissed, and curPos keeps the slot actually reached.
    EXPECT_EQ(wheel.moveToPosition(3), Tevra::kMissed);
    EXPECT_EQ(wheel.curPos(), 2);
    fake->stopsOn = 3;
    // With the link now stopping on 3, the same move succeeds.
    EXPECT_EQ(wheel.moveToPosition(3), 0);
    EXPECT_EQ(wheel.curPos(), 3);
}

TEST(TevraFakeLink, AStatusInsteadOfAWheelCountIsNoWheel) {
    FakeWheelLink link;
    link.countStatus = 104;
    // A non-zero status such as 104 counts as no wheel, even though it is returned in place of a
    // count.
    EXPECT_TRUE(Tevra::scan(link).empty());
}

// Connects an Orvik client to a scripted loopback server; every test's requests can be read back
// from the server in order.
class TevraRemote : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(server.port(), 0);
        orvik = std::make_shared<Orvik>("127.0.0.1", server.port(), true);
        // The application holds the connection from start-up on.
        ASSERT_EQ(orvik->open(), 0);
    }
    // Closes the connection SetUp opened, after every test.
    void TearDown() override { orvik->close(); }

    ScriptedServer server;
    std::shared_ptr<Orvik> orvik;
};

TEST_F(TevraRemote, ScanDescribesTheServersWheel) {
    // The server's wheel id becomes the scanned ID, and its slot count becomes slotNum.
    server.wheelId = 3;
    server.slots = 5;
    const auto wheels = Tevra::scan(orvik.get());
    ASSERT_EQ(wheels.size(), 1u);
    EXPECT_EQ(wheels[0].ID, 3);
    EXPECT_EQ(wheels[0].slotNum, 5);
    EXPECT_EQ(wheels[0].Name, "Tevra");
    // Scan counts, opens, reads the properties and closes, in this order.
    const std::vector<std::string> expected = {"TevraGetNum\n", "TevraOpen\n", "TevraGetProperty\n",
                                               "TevraClose\n"};
    EXPECT_EQ(server.requests(), expected);
}

TEST_F(TevraRemote, ScanSkipsAWheelThatDoesNotOpen) {
    // A non-zero open status skips the wheel, and a count of 0 lists nothing.
    server.openStatus = 5;
    EXPECT_TRUE(Tevra::scan(orvik.get()).empty());
    server.wheelCount = 0;
    EXPECT_TRUE(Tevra::scan(orvik.get()).empty());
}

TEST_F(TevraRemote, UpdatePositionBeforeSetupSendsOnlyTheRead) {
    Tevra wheel(orvik);
    server.position = 2;
    // Remotely, unlike locally, a read before setup is sent to the server and its answer becomes
    // curPos.
    EXPECT_EQ(wheel.updatePosition(), 0);
    EXPECT_EQ(wheel.curPos(), 2);
    const std::vector<std::string> expected = {"TevraGetPosition\n"};
    EXPECT_EQ(server.requests(), expected);
}

TEST_F(TevraRemote, SetupAndMoveGoThroughTheServer) {
    Tevra wheel(orvik);
    server.position = 1;
    ASSERT_EQ(wheel.setup(0), 0);
    EXPECT_EQ(wheel.numPos(), 7);
    EXPECT_EQ(wheel.curPos(), 1);
    const std::vector<std::string> setup = {"TevraOpen\n", "TevraGetProperty\n",
                                            "TevraGetPosition\n", "TevraClose\n"};
    EXPECT_EQ(server.requests(), setup);

    // Clears the setup's requests so that only the move's requests are compared.
    server.clearRequests();
    EXPECT_EQ(wheel.moveToPosition(4), 0);
    EXPECT_EQ(wheel.curPos(), 4);
    // The move opens the wheel, sends the target slot, reads the position twice before it reports
    // arrival, then closes.
    const std::vector<std::string> move = {"TevraOpen\n", "TevraSetPosition 4\n",
                                           "TevraGetPosition\n", "TevraGetPosition\n",
                                           "TevraClose\n"};
    EXPECT_EQ(server.requests(), move);
}

TEST_F(TevraRemote, RefusedOpenIsAnError) {
    // Open status 7 makes setup fail with kError and leaves numPos at 0.
    server.openStatus = 7;
    Tevra wheel(orvik);
    EXPECT_EQ(wheel.setup(0), Tevra::kError);
    EXPECT_EQ(wheel.numPos(), 0);
}

#ifdef HAVE_SERVER_PROCESS
// Runs against a separate server process that simulates the wheels from settings in the same text
// form; it is built only when HAVE_SERVER_PROCESS is defined.
TEST(TevraOverOrvikServer, ScanSetupMoveAndCalibrate) {
    ServerProcess::Setup setup;
    setup.wheels = "slots=5,position=1,move_ms=300,slot_ms=0,calibrate_ms=600";
    ServerProcess server(setup);
    ASSERT_TRUE(server.started()) << server.log();
    auto orvik = std::make_shared<Orvik>("127.0.0.1", server.port(), true);
    ASSERT_EQ(orvik->open(), 0);

    const auto wheels = Tevra::scan(orvik.get());
    ASSERT_EQ(wheels.size(), 1u);
    EXPECT_EQ(wheels[0].slotNum, 5);
    EXPECT_EQ(wheels[0].Name, "Tevra");

    Tevra wheel(orvik);
    ASSERT_EQ(wheel.setup(wheels[0].ID), 0);
    EXPECT_EQ(wheel.numPos(), 5);
    EXPECT_EQ(wheel.curPos(), 1);
    EXPECT_EQ(wheel.moveToPosition(3), 0);
    EXPECT_EQ(wheel.curPos(), 3);
    EXPECT_EQ(wheel.calibrate(), 0);
    EXPECT_EQ(wheel.curPos(), 0);
    // Closes the connection by hand, since no fixture closes it here.
    orvik->close();
}
#endif

}  // namespace
}  // namespace wheeltest
