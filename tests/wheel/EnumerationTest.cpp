// The id table of libTevraFilter: enumeration, stable ids, bad ids and indices, opening and
// closing.
#include <cstring>
#include <string>

#include "tests/wheel/WheelTestSupport.h"

namespace wheeltest {
namespace {

using Enumeration = WheelFixture;

// Returns the id at an enumeration index, or -100 minus whatever TevraGetID left in id on failure.
// With the -7 seed, an untouched id reads as -93 and an id set to -1 reads as -99, so a failure
// never looks like a real id of 0 or more.
int idAt(int index) {
    int id = -7;
    return TevraGetID(index, &id) == TevraOk ? id : -100 - id;
}

// configure returns the wheel count, so "none" leaves index 0 out of range, and the out parameter
// must keep its 42.
TEST_F(Enumeration, NoWheelGivesZeroAndNoIndex) {
    EXPECT_EQ(configure("none"), 0);
    int id = 42;
    EXPECT_EQ(TevraGetID(0, &id), TevraBadIndex);
    EXPECT_EQ(id, 42);
}

TEST_F(Enumeration, IdsFollowWheelsAcrossUnplugAndPlug) {
    // Wheel 2 is plugged in later.
    ASSERT_EQ(configure("wheel; wheel; plugged=0"), 2);
    // Indices follow the order of the simulated wheels and ids follow the order of assignment, so
    // the two only match until a wheel leaves.
    EXPECT_EQ(idAt(0), 0);
    EXPECT_EQ(idAt(1), 1);

    // The ids change only at TevraGetNum, which enumerates again; tevrasim_plug just changes what
    // that enumeration will find.
    ASSERT_EQ(tevrasim_plug(0, false), 0);
    ASSERT_EQ(TevraGetNum(), 1);
    EXPECT_EQ(idAt(0), 1) << "the remaining wheel keeps its id";

    ASSERT_EQ(tevrasim_plug(2, true), 0);
    ASSERT_EQ(TevraGetNum(), 2);
    EXPECT_EQ(idAt(0), 1);
    EXPECT_EQ(idAt(1), 0) << "a new wheel takes the lowest free id";

    ASSERT_EQ(tevrasim_plug(0, true), 0);
    ASSERT_EQ(TevraGetNum(), 3);
    // Wheel 0 comes back after its old id 0 went to wheel 2, so it takes the next free id, 2. It
    // still lists at index 0 as the first simulated wheel.
    EXPECT_EQ(idAt(0), 2) << "the wheel that came back is new to the library";
    EXPECT_EQ(idAt(1), 1);
    EXPECT_EQ(idAt(2), 0);
}

TEST_F(Enumeration, BadIndexLeavesIdAlone) {
    ASSERT_EQ(configure("wheel; wheel"), 2);
    // -1 is below the range, 2 equals the count of two wheels, and 1000 is far past it.
    for (int index : {-1, 2, 1000}) {
        int id = 55;
        EXPECT_EQ(TevraGetID(index, &id), TevraBadIndex) << index;
        EXPECT_EQ(id, 55) << index;
    }
}

// The first entry has another vendor and product pair, so only the plain wheel is counted.
// TevraGetProductIDs returns one id and still answers 1 when given a null pointer.
TEST_F(Enumeration, OnlyTevraUsbIdsAreListed) {
    EXPECT_EQ(configure("vendor=0x1234; product=0x1F02; wheel"), 1);
    int pid = 0;
    EXPECT_EQ(TevraGetProductIDs(&pid), 1);
    EXPECT_EQ(pid, TEVRA_PRODUCT_ID);
    EXPECT_EQ(TevraGetProductIDs(nullptr), 1);
    EXPECT_STREQ(get_Tevra_SDK_Ver(), "1, 2, 0, 3");
}

TEST_F(Enumeration, TableHoldsAtMostMaxWheels) {
    // One more wheel than ids; the last one waits unplugged.
    std::string settings;
    // Each "wheel;" entry is one plugged wheel; the final "plugged=0" adds the unplugged spare at
    // index TEVRA_MAX_WHEELS.
    for (int i = 0; i < TEVRA_MAX_WHEELS; ++i) settings += "wheel;";
    settings += "plugged=0";
    ASSERT_EQ(configure(settings), TEVRA_MAX_WHEELS);
    EXPECT_EQ(idAt(TEVRA_MAX_WHEELS - 1), TEVRA_MAX_WHEELS - 1);

    // Wheel 0 goes and the spare comes in the same enumeration: the spare is counted but
    // finds every id still taken.
    tevrasim_plug(0, false);
    tevrasim_plug(TEVRA_MAX_WHEELS, true);
    ASSERT_EQ(TevraGetNum(), TEVRA_MAX_WHEELS);
    int id = 9;
    EXPECT_EQ(TevraGetID(TEVRA_MAX_WHEELS - 1, &id), TevraBadIndex);
    // A counted wheel that has no id fails as a bad index. Unlike an out-of-range index, it writes
    // -1 into id.
    EXPECT_EQ(id, -1);

    // The next enumeration gives it the id that was freed.
    ASSERT_EQ(TevraGetNum(), TEVRA_MAX_WHEELS);
    EXPECT_EQ(idAt(TEVRA_MAX_WHEELS - 1), 0);

    // More wheels than ids: the rest are not counted.
    tevrasim_plug(0, true);
    EXPECT_EQ(TevraGetNum(), TEVRA_MAX_WHEELS);
}

// Pairs a call's name for failure messages with a lambda that runs the call on a given id, with
// fixed other arguments.
struct IdCall {
    const char* name;
    std::function<int(int)> call;
};

// Lists each id-taking call once so the tests below check all of them alike. Out parameters live
// inside each lambda, so every call writes only into its own locals.
std::vector<IdCall> idCalls() {
    return {
        {"TevraOpen", [](int id) { return TevraOpen(id); }},
        {"TevraClose", [](int id) { return TevraClose(id); }},
        {"TevraGetProperty",
         [](int id) {
             TevraInfo info{};
             return TevraGetProperty(id, &info);
         }},
        {"TevraGetPosition",
         [](int id) {
             int position = 0;
             return TevraGetPosition(id, &position);
         }},
        {"TevraSetPosition", [](int id) { return TevraSetPosition(id, 1); }},
        {"TevraSetDirection", [](int id) { return TevraSetDirection(id, true); }},
        {"TevraGetDirection",
         [](int id) {
             bool direction = false;
             return TevraGetDirection(id, &direction);
         }},
        {"TevraCalibrate", [](int id) { return TevraCalibrate(id); }},
        {"TevraSendCMD",
         [](int id) {
             unsigned char command[5] = {3, 0x7E, 0x5A, 2, 1};
             return TevraSendCMD(id, command, 5, false, nullptr);
         }},
        {"TevraSetRepeatTime", [](int id) { return TevraSetRepeatTime(id, 2); }},
    };
}

// With wheel 0 open, ids -1, 1 and 5 have no wheel, and TEVRA_MAX_WHEELS and one past it lie
// outside the table. Each call must reject each of them without touching wheel 0's handle.
TEST_F(Enumeration, BadIdsGiveBadIdFromEveryCall) {
    ASSERT_EQ(configure("wheel"), 1);
    ASSERT_EQ(TevraOpen(0), TevraOk);
    for (int id : {-1, 1, 5, TEVRA_MAX_WHEELS, TEVRA_MAX_WHEELS + 1})
        for (const auto& c : idCalls())
            EXPECT_EQ(c.call(id), TevraBadId) << c.name << "(" << id << ")";
    EXPECT_EQ(tevrasim_open_handles(0), 1) << "wheel 0 untouched";
}

// An id that is assigned but not open is still a valid id, so every call except open and close
// answers TevraClosed rather than TevraBadId.
TEST_F(Enumeration, GatedCallsOnAssignedIdThatIsNotOpenGiveClosed) {
    ASSERT_EQ(configure("wheel"), 1);
    for (const auto& c : idCalls()) {
        const std::string name = c.name;
        if (name == "TevraOpen" || name == "TevraClose") continue;
        EXPECT_EQ(c.call(0), TevraClosed) << name;
    }
    TevraInfo info;
    // Filling info with a pattern shows what TevraGetProperty writes even when it fails: ID, Name
    // and a slot count of 0.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(TevraGetProperty(0, &info), TevraClosed);
    EXPECT_EQ(info.ID, 0);
    EXPECT_STREQ(info.Name, "Tevra");
    EXPECT_EQ(info.slotNum, 0);
    // Closing an assigned id that was never opened succeeds and leaves no handle behind.
    EXPECT_EQ(TevraClose(0), TevraOk) << "closing an assigned id that is not open";
    EXPECT_EQ(tevrasim_open_handles(0), 0);
}

TEST_F(Enumeration, OpenTwiceOpensOnceAndCloseReleases) {
    const int id = openOne("slots=5");
    ASSERT_EQ(id, 0);
    // A second open of an open id succeeds without a second handle, so a single close releases the
    // wheel.
    EXPECT_EQ(TevraOpen(id), TevraOk);
    EXPECT_EQ(tevrasim_open_handles(0), 1);
    TevraInfo info{};
    EXPECT_EQ(TevraGetProperty(id, &info), TevraOk);
    EXPECT_EQ(info.slotNum, 5);
    EXPECT_EQ(TevraClose(id), TevraOk);
    EXPECT_EQ(tevrasim_open_handles(0), 0);
    int position = 0;
    EXPECT_EQ(TevraGetPosition(id, &position), TevraClosed);
    EXPECT_EQ(TevraClose(id), TevraOk);
    EXPECT_EQ(TevraOpen(id), TevraOk) << "reopening after a close";
    EXPECT_EQ(TevraGetPosition(id, &position), TevraOk);
}

TEST_F(Enumeration, FailedOpenLeavesIdAssignedAndClosed) {
    // open_fails makes the device open fail. The library reports TevraGone but keeps id 0 assigned
    // and closed, so later calls give TevraClosed rather than TevraBadId.
    ASSERT_EQ(configure("open_fails=1"), 1);
    EXPECT_EQ(TevraOpen(0), TevraGone);
    EXPECT_EQ(tevrasim_open_handles(0), 0);
    int position = 0;
    EXPECT_EQ(TevraGetPosition(0, &position), TevraClosed);
}

TEST_F(Enumeration, EnumerationClosesWheelsThatAreGone) {
    const int id = openOne("wheel");
    ASSERT_EQ(id, 0);
    tevrasim_plug(0, false);
    // This enumeration closes the open handle and frees id 0. The returning wheel then gets 0
    // again as the lowest free id.
    EXPECT_EQ(TevraGetNum(), 0);
    EXPECT_EQ(tevrasim_open_handles(0), 0) << "the gone wheel was closed";
    int position = 0;
    EXPECT_EQ(TevraGetPosition(id, &position), TevraBadId) << "its id was freed";

    // Back again, at the same path: a fresh id that opens normally.
    tevrasim_plug(0, true);
    EXPECT_EQ(TevraGetNum(), 1);
    EXPECT_EQ(idAt(0), 0);
    EXPECT_EQ(TevraOpen(0), TevraOk);
    EXPECT_EQ(TevraGetPosition(0, &position), TevraOk);
}

TEST_F(Enumeration, WheelMovedToAnotherPathIsClosed) {
    ASSERT_EQ(configure("path=usb-1; plugged=0,path=usb-2"), 1);
    ASSERT_EQ(TevraOpen(0), TevraOk);
    // Replugged into another port: the old path is gone even though no transfer failed.
    tevrasim_plug(0, false);
    tevrasim_plug(1, true);
    EXPECT_EQ(TevraGetNum(), 1);
    EXPECT_EQ(tevrasim_open_handles(0), 0);
    // The old id is freed only after the new path was given the lowest free one.
    EXPECT_EQ(idAt(0), 1);
    int position = 0;
    // Id 0 was freed in the same enumeration, so it no longer names any wheel.
    EXPECT_EQ(TevraGetPosition(0, &position), TevraBadId);
}

TEST_F(Enumeration, NullPointersAreRefused) {
    ASSERT_EQ(openOne("wheel"), 0);
    // Null out pointers, or a null command buffer, get TevraBadId, the same code as an unknown id,
    // even on an open wheel.
    EXPECT_EQ(TevraGetID(0, nullptr), TevraBadId);
    EXPECT_EQ(TevraGetProperty(0, nullptr), TevraBadId);
    EXPECT_EQ(TevraGetPosition(0, nullptr), TevraBadId);
    EXPECT_EQ(TevraGetDirection(0, nullptr), TevraBadId);
    EXPECT_EQ(TevraSendCMD(0, nullptr, 5, true, nullptr), TevraBadId);
}

}  // namespace
}  // namespace wheeltest
