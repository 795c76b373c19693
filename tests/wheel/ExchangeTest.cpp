// The exchanges of one wheel through libTevraFilter: status layouts, position decoding,
// moves, the settle check, errors and transfer failures.
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "tests/wheel/WheelTestSupport.h"

namespace wheeltest {
namespace {

using Exchange = WheelFixture;

// The action codes sit at byte 4 of a command, after kAct at byte 3 and before the slot byte at 5,
// as the MoveBytes expectation below lays out.
constexpr unsigned char kAct = 0x01;
constexpr unsigned char kMove = 0x02;
constexpr unsigned char kMoveDirection = 0x03;
constexpr unsigned char kClearError = 0x0F;

// Returns what TevraGetPosition wrote, or -99 if it wrote nothing, and hands out the result code
// only when asked. A written -1 means the wheel is not settled, and it comes with TevraOk.
int position(int id, int* code = nullptr) {
    int value = -99;
    const int result = TevraGetPosition(id, &value);
    if (code != nullptr) *code = result;
    return value;
}

struct LayoutCase {
    std::string settings;
    int slots;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.settings;
}

class Layout : public Exchange, public ::testing::WithParamInterface<LayoutCase> {};

// The version byte decides whether part two is counted. With 5 and 5 slots, version 15 gives 5,
// while 16 or no version setting gives 5 + 5 - 1 = 9. With 8 and 3 slots at version 200, the count
// is 8 + 3 - 1 = 10.
TEST_P(Layout, VersionByteChoosesHowSlotsAreCounted) {
    const int id = openOne(GetParam().settings);
    ASSERT_GE(id, 0);
    TevraInfo info{};
    EXPECT_EQ(TevraGetProperty(id, &info), TevraOk);
    EXPECT_EQ(info.slotNum, GetParam().slots);
}

INSTANTIATE_TEST_SUITE_P(
    Wheels, Layout,
    ::testing::Values(LayoutCase{"slots=7", 7}, LayoutCase{"slots=5", 5},
                      // Version 15 reads only part one; 16 and above add part two.
                      LayoutCase{"extended=1,slots=5,slots2=5,version=15", 5},
                      LayoutCase{"extended=1,slots=5,slots2=5,version=16", 9},
                      LayoutCase{"extended=1,slots=5,slots2=5", 9},
                      LayoutCase{"extended=1,slots=8,slots2=3,version=200", 10}));

// b6..b8 carry part one's slot and b9 its count; in extended reports, b10..b12 and b13 do the same
// for part two. code and position are the expected result and the value written.
struct StatusCase {
    const char* what;
    bool extended;
    // Bytes 4 and 6 .. 13 of the status reply.
    unsigned char state, b6, b7, b8, b9, b10, b11, b12, b13;
    int code;
    int position;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.what;
}

class Status : public Exchange, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(Status, DecodesThePosition) {
    const StatusCase& c = GetParam();
    const int id = openOne(c.extended ? "extended=1,slots=5,slots2=5" : "slots=7");
    ASSERT_GE(id, 0);
    // Byte 4 carries the state and the slot bytes start at 6; every other byte stays 0.
    unsigned char report[17] = {1,    0,    0,    0,     c.state, 0,     c.b6,
                                c.b7, c.b8, c.b9, c.b10, c.b11,   c.b12, c.b13};
    ASSERT_EQ(tevrasim_set_status(0, report, sizeof report), 0);
    int code = -1;
    EXPECT_EQ(position(id, &code), c.position) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Reports, Status,
    ::testing::Values(
        StatusCase{"standard settled on 3", false, 1, 3, 3, 3, 7, 0, 0, 0, 0, TevraOk, 2},
        StatusCase{"standard settled on 1", false, 1, 1, 1, 1, 7, 0, 0, 0, 0, TevraOk, 0},
        StatusCase{"busy", false, 2, 3, 2, 2, 7, 0, 0, 0, 0, TevraOk, -1},
        StatusCase{"calibrating", false, 3, 1, 4, 4, 7, 0, 0, 0, 0, TevraOk, -1},
        StatusCase{"no slot information", false, 0, 1, 1, 1, 0, 0, 0, 0, 0, TevraOk, -1},
        StatusCase{"error: byte 7 as it is", false, 6, 2, 4, 4, 7, 0, 0, 0, 0, TevraFault, 4},
        StatusCase{"extended (1,1)", true, 1, 1, 1, 1, 5, 1, 1, 1, 5, TevraOk, 0},
        StatusCase{"extended (1,3)", true, 1, 1, 1, 1, 5, 3, 3, 3, 5, TevraOk, 6},
        StatusCase{"extended (4,1)", true, 1, 4, 4, 4, 5, 1, 1, 1, 5, TevraOk, 3},
        StatusCase{"extended (2,3)", true, 1, 2, 2, 2, 5, 3, 3, 3, 5, TevraOk, 0},
        StatusCase{"extended, part two unsettled", true, 1, 1, 1, 1, 5, 3, 2, 2, 5, TevraOk, -1}));

TEST_F(Exchange, StandardWheelMovesAndSettles) {
    // move_ms keeps the move going for 600 ms, so the read right after it gives -1 with TevraOk
    // and not an error. Slot 5 shows only once the move ends.
    const int id = openOne("slots=7,position=2,move_ms=600,slot_ms=0");
    ASSERT_EQ(id, 0);
    EXPECT_EQ(position(id), 2);
    ASSERT_EQ(TevraSetPosition(id, 5), TevraOk);
    int code = -1;
    EXPECT_EQ(position(id, &code), -1) << "still moving";
    EXPECT_EQ(code, TevraOk);
    ASSERT_TRUE(waitUntil([&] { return position(id) == 5; }));
}

TEST_F(Exchange, ExtendedWheelReachesSlotsOfBothParts) {
    const int id = openOne("extended=1,slots=5,slots2=5," + kQuick);
    ASSERT_EQ(id, 0);
    // Slots 6 and 8 lie past the 0 to 4 that part one gives in the status cases, so they need part
    // two; slot 0 brings both parts back.
    for (int slot : {3, 6, 8, 0}) {
        ASSERT_EQ(TevraSetPosition(id, slot), TevraOk) << slot;
        ASSERT_TRUE(waitUntil([&] { return position(id) == slot; })) << slot;
    }
}

struct MoveCase {
    int slot;
    bool direction;
    unsigned char code;
    unsigned char slotByte;
};

void PrintTo(const MoveCase& c, std::ostream* os) {
    *os << "slot " << c.slot << (c.direction ? " with direction" : "");
}

class MoveBytes : public Exchange, public ::testing::WithParamInterface<MoveCase> {};

// The slot byte is the slot plus one, cut to a byte. -1 gives 0, and 255 gives 256, which
// truncates to 0. The direction flag picks kMoveDirection over kMove.
TEST_P(MoveBytes, SendsTheSlotUncheckedWithTheDirectionCode) {
    const MoveCase& c = GetParam();
    // Before any slot count is read, as the library never checks the slot.
    const int id = openOne("slots=5," + kQuick);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(TevraSetDirection(id, c.direction), TevraOk);
    bool direction = !c.direction;
    ASSERT_EQ(TevraGetDirection(id, &direction), TevraOk);
    EXPECT_EQ(direction, c.direction);
    // Clearing first leaves only this move among the recorded commands.
    tevrasim_clear_commands(0);
    EXPECT_EQ(TevraSetPosition(id, c.slot), TevraOk);
    const auto moves = commandsOf(0, kAct, c.code);
    ASSERT_EQ(moves.size(), 1u);
    const Command expected = {3, 0x7E, 0x5A, kAct, c.code, c.slotByte, 0, 0,
                              0, 0,    0,    0,    0,      0,          0, 0};
    EXPECT_EQ(moves[0], expected);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, MoveBytes,
    ::testing::Values(MoveCase{0, false, kMove, 1}, MoveCase{0, true, kMoveDirection, 1},
                      MoveCase{3, false, kMove, 4}, MoveCase{-1, false, kMove, 0},
                      MoveCase{255, false, kMove, 0}, MoveCase{255, true, kMoveDirection, 0}));

TEST_F(Exchange, BusyWheelRefusesMoves) {
    const int id = openOne("slots=7,move_ms=3000,slot_ms=0");
    ASSERT_EQ(id, 0);
    ASSERT_EQ(TevraSetPosition(id, 3), TevraOk);
    // While the 3000 ms move runs, a second move is refused with TevraBusy, yet reads still work
    // and the slot count is still given.
    EXPECT_EQ(TevraSetPosition(id, 4), TevraBusy);
    int code = -1;
    EXPECT_EQ(position(id, &code), -1);
    EXPECT_EQ(code, TevraOk);
    TevraInfo info{};
    EXPECT_EQ(TevraGetProperty(id, &info), TevraOk) << "a busy wheel still gives its count";
    EXPECT_EQ(info.slotNum, 7);
}

TEST_F(Exchange, ErrorStateIsReportedOnceAndCleared) {
    const int id = openOne("slots=7,position=3," + kQuick);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(tevrasim_error(0), 0);
    tevrasim_clear_commands(0);
    int code = -1;
    // With position=3 the wheel stands on 0-based slot 3, so byte 7 reads 4. Only the first read
    // after the error reports it; that read sends one clear-error, and the next read is normal.
    EXPECT_EQ(position(id, &code), 4) << "byte 7, 1-based";
    EXPECT_EQ(code, TevraFault);
    EXPECT_EQ(commandsOf(0, kAct, kClearError).size(), 1u) << "clear-error sent";
    EXPECT_EQ(position(id, &code), 3);
    EXPECT_EQ(code, TevraOk);

    ASSERT_EQ(tevrasim_error(0), 0);
    // A move into a wheel in the error state is refused with TevraFault.
    EXPECT_EQ(TevraSetPosition(id, 1), TevraFault);
    TevraInfo info{};
    ASSERT_EQ(tevrasim_error(0), 0);
    EXPECT_EQ(TevraGetProperty(id, &info), TevraOk) << "the error state still gives the count";
    EXPECT_EQ(info.slotNum, 7);
    EXPECT_EQ(TevraSetPosition(id, 1), TevraOk) << "cleared by the reads before";
}

TEST_F(Exchange, MoveEndingInErrorReportsFault) {
    // errors=1 makes the move end in the error state. The first read gives byte 7, 3, with
    // TevraFault, and the next gives the 0-based slot 2.
    const int id = openOne("slots=7,errors=1," + kQuick);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(TevraSetPosition(id, 2), TevraOk);
    ASSERT_TRUE(waitStill(0));
    int code = -1;
    EXPECT_EQ(position(id, &code), 3);
    EXPECT_EQ(code, TevraFault);
    EXPECT_EQ(position(id, &code), 2);
    EXPECT_EQ(code, TevraOk);
}

TEST_F(Exchange, NoSlotInformationUntilCalibrated) {
    const int id = openOne("slots=7,noinfo=1," + kQuick);
    ASSERT_EQ(id, 0);
    TevraInfo info{};
    // Until calibration gives slot information, TevraGetProperty answers TevraBusy with a count of
    // 0.
    EXPECT_EQ(TevraGetProperty(id, &info), TevraBusy);
    EXPECT_EQ(info.slotNum, 0);
    ASSERT_EQ(TevraCalibrate(id), TevraOk);
    ASSERT_TRUE(waitUntil([&] { return position(id) == 0; }));
    EXPECT_EQ(TevraGetProperty(id, &info), TevraOk);
    EXPECT_EQ(info.slotNum, 7);
}

TEST_F(Exchange, CalibrationReadsMovingUntilDone) {
    const int id = openOne("slots=7,position=4,calibrate_ms=1500");
    ASSERT_EQ(id, 0);
    ASSERT_EQ(TevraCalibrate(id), TevraOk);
    // Calibration sends exactly one command with action 0x01 and 0 at byte 5. The wheel reads -1
    // until the 1500 ms run ends at slot 0.
    const auto calibrations = commandsOf(0, kAct, 0x01);
    ASSERT_EQ(calibrations.size(), 1u);
    EXPECT_EQ(calibrations[0][5], 0);
    EXPECT_EQ(position(id), -1);
    ASSERT_TRUE(waitUntil([&] { return position(id) == 0; }));
}

TEST_F(Exchange, WheelStoppedAwayIsResentThenFaults) {
    // Every move stops one slot past its target: target slot byte 2, standing on 3.
    const int id = openOne("slots=7,miss=-1," + kQuick);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(TevraSetPosition(id, 1), TevraOk);
    // With the default limit, each of three readings of the stopped wheel re-sends the move and
    // reports -1. The fourth reading gives up.
    for (int reading = 1; reading <= 3; ++reading) {
        ASSERT_TRUE(waitStill(0));
        tevrasim_clear_commands(0);
        int code = -1;
        EXPECT_EQ(position(id, &code), -1) << reading;
        EXPECT_EQ(code, TevraOk) << reading;
        const auto moves = commandsOf(0, kAct, kMove);
        ASSERT_EQ(moves.size(), 1u) << "re-sent on reading " << reading;
        EXPECT_EQ(moves[0][5], 2) << "to the same target";
    }
    ASSERT_TRUE(waitStill(0));
    tevrasim_clear_commands(0);
    int code = -1;
    EXPECT_EQ(position(id, &code), 3) << "byte 7 as it is";
    EXPECT_EQ(code, TevraFault);
    EXPECT_EQ(moveCount(0), 0) << "no re-send past the limit";

    // The count starts again: the next reading re-sends once more.
    EXPECT_EQ(position(id, &code), -1);
    EXPECT_EQ(code, TevraOk);
}

TEST_F(Exchange, ResentMoveThatArrivesSettles) {
    // miss=1 makes only the first move fall short. The reading re-sends it, making two moves in
    // all, and the second arrives.
    const int id = openOne("slots=7,miss=1," + kQuick);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(TevraSetPosition(id, 4), TevraOk);
    ASSERT_TRUE(waitStill(0));
    EXPECT_EQ(position(id), -1);
    EXPECT_EQ(moveCount(0), 2);
    ASSERT_TRUE(waitUntil([&] { return position(id) == 4; }));
}

TEST_F(Exchange, RepeatLimitZeroFaultsAtOnce) {
    const int id = openOne("slots=7,miss=-1," + kQuick);
    ASSERT_EQ(id, 0);
    // A repeat limit of 0 means the first stopped reading faults. Target 2 is slot byte 3, and the
    // wheel stands one past it on 4, which is returned as it is.
    ASSERT_EQ(TevraSetRepeatTime(id, 0), TevraOk);
    ASSERT_EQ(TevraSetPosition(id, 2), TevraOk);
    ASSERT_TRUE(waitStill(0));
    int code = -1;
    EXPECT_EQ(position(id, &code), 4);
    EXPECT_EQ(code, TevraFault);
    EXPECT_EQ(moveCount(0), 1);
}

TEST_F(Exchange, RawCommandReadsTheReply) {
    const int id = openOne("extended=1,slots=5,slots2=5");
    ASSERT_EQ(id, 0);
    unsigned char version[5] = {3, 0x7E, 0x5A, 2, 4};
    unsigned char reply[17];
    std::memset(reply, 0xEE, sizeof reply);
    // Byte 4 of this reply is 16, in line with the default extended wheel counting 9 slots in the
    // Layout cases.
    ASSERT_EQ(TevraSendCMD(id, version, 5, true, reply), TevraOk);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[4], 16);

    // Only 16 bytes go out, however long the command.
    unsigned char status[20] = {3, 0x7E, 0x5A, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9};
    tevrasim_clear_commands(0);
    // The command is cut to 16 bytes, so the trailing 9s never go out and byte 15 is 0. Reply
    // bytes 9 and 13 carry the two five-slot counts.
    ASSERT_EQ(TevraSendCMD(id, status, 20, true, reply), TevraOk);
    EXPECT_EQ(reply[4], 1) << "idle";
    EXPECT_EQ(reply[9], 5);
    EXPECT_EQ(reply[13], 5);
    ASSERT_EQ(commands(0).size(), 1u);
    EXPECT_EQ(commands(0)[0][15], 0);
}

// printed is text expected on standard output, or null when nothing may be printed. ENODEV maps to
// TevraGone silently; other errno values map to TevraIoError with a message.
struct TransferCase {
    const char* what;
    int sends;
    int gets;
    int error;
    int code;
    const char* printed;
};

void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << c.what;
}

class Transfer : public Exchange, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(Transfer, FailuresMapToGoneOrIoError) {
    const TransferCase& c = GetParam();
    const int id = openOne("slots=7");
    ASSERT_EQ(id, 0);
    ASSERT_EQ(tevrasim_refuse(0, c.sends, c.gets, c.error), 0);
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"TevraGetPosition",
         [&] {
             int p;
             return static_cast<int>(TevraGetPosition(id, &p));
         }},
        {"TevraSetPosition", [&] { return static_cast<int>(TevraSetPosition(id, 2)); }},
        {"TevraGetProperty",
         [&] {
             TevraInfo info{};
             return static_cast<int>(TevraGetProperty(id, &info));
         }},
    };
    // Standard output is captured around each call separately, so each message is checked against
    // the call that printed it.
    for (const auto& call : calls) {
        ::testing::internal::CaptureStdout();
        const int code = call.second();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, c.code) << c.what << ": " << call.first;
        if (c.printed != nullptr)
            EXPECT_NE(out.find(c.printed), std::string::npos) << call.first << ": " << out;
        else
            EXPECT_EQ(out, "") << call.first;
    }
    // Lifting the refusal must bring the wheel back without reopening, at its start slot 0.
    ASSERT_EQ(tevrasim_refuse(0, 0, 0, 0), 0);
    int p = -5;
    EXPECT_EQ(TevraGetPosition(id, &p), TevraOk) << "fine again once the transfers work";
    EXPECT_EQ(p, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Transfer,
    ::testing::Values(TransferCase{"send refused", -1, 0, EIO, TevraIoError, "SREPORT Err: 5\n"},
                      TransferCase{"read refused", 0, -1, EPIPE, TevraIoError, "GREPORT Err: 20\n"},
                      TransferCase{"send: no device", -1, 0, ENODEV, TevraGone, nullptr},
                      TransferCase{"read: no device", 0, -1, ENODEV, TevraGone, nullptr}));

TEST_F(Exchange, UnpluggedWheelGivesGoneFromEveryExchange) {
    const int id = openOne("slots=7");
    ASSERT_EQ(id, 0);
    // Every exchange on the unplugged wheel gives TevraGone, including raw commands.
    tevrasim_plug(0, false);
    int p = 0;
    EXPECT_EQ(TevraGetPosition(id, &p), TevraGone);
    EXPECT_EQ(TevraSetPosition(id, 1), TevraGone);
    TevraInfo info{};
    EXPECT_EQ(TevraGetProperty(id, &info), TevraGone);
    EXPECT_EQ(TevraCalibrate(id), TevraGone);
    unsigned char status[5] = {3, 0x7E, 0x5A, 2, 1};
    EXPECT_EQ(TevraSendCMD(id, status, 5, false, nullptr), TevraGone);

    // Replugged at the same path, the old handle stays dead until the next enumeration.
    tevrasim_plug(0, true);
    EXPECT_EQ(TevraGetPosition(id, &p), TevraGone);
    // Only the next enumeration replaces the dead handle; the id must then be opened again.
    EXPECT_EQ(TevraGetNum(), 1);
    EXPECT_EQ(TevraOpen(0), TevraOk);
    EXPECT_EQ(TevraGetPosition(0, &p), TevraOk);
}

}  // namespace
}  // namespace wheeltest
