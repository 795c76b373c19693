/*
 * Models one filter wheel as a clock-driven state machine. command() checks and logs a report, and
 * when bytes 1 and 2 hold the magic values, act() starts a move or calibration, clears an error or
 * picks what later replies carry. reply() answers with the version, an override or the live
 * status. Nothing ticks: command, reply, position and enterError first call advance(now), which
 * lands a move or calibration whose end time has passed. Counters from the settings are spent one
 * per event through takeOne, and -1 means always.
 */
#include "sim/hid-wheel/SimWheel.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char kCommandReportId = 0x03;
constexpr unsigned char kReplyReportId = 0x01;
constexpr unsigned char kMagic0 = 0x7E;
constexpr unsigned char kMagic1 = 0x5A;
constexpr unsigned char kGroupAct = 0x01;
constexpr unsigned char kGroupQuery = 0x02;
constexpr unsigned char kQueryStatus = 0x01;
constexpr unsigned char kQueryVersion = 0x04;
constexpr unsigned char kActCalibrate = 0x01;
constexpr unsigned char kActMove = 0x02;
constexpr unsigned char kActMoveDirection = 0x03;
constexpr unsigned char kActClearError = 0x0F;

// Offsets in the reports.
constexpr int kGroupByte = 3;
constexpr int kCodeByte = 4;
constexpr int kSlotByte = 5;
constexpr int kStateByte = 4;
constexpr int kVersionByte = 4;
constexpr int kTargetByte = 6;
constexpr int kSecondByte = 7;
constexpr int kCurrentByte = 8;
constexpr int kSlotsByte = 9;
constexpr int kTarget2Byte = 10;
constexpr int kSecond2Byte = 11;
constexpr int kCurrent2Byte = 12;
constexpr int kSlots2Byte = 13;

// State bytes as the wheel reports them.
constexpr unsigned char kStateNoInfo = 0;
constexpr unsigned char kStateIdle = 1;
constexpr unsigned char kStateMoving = 2;
constexpr unsigned char kStateCalibrating = 3;
constexpr unsigned char kStateError = 6;

constexpr unsigned char kStandardVersion = 15;
constexpr unsigned char kExtendedVersion = 16;
constexpr unsigned short kTevraProductId = 0x1F01;
constexpr size_t kMaxLoggedCommands = 4096;

}  // namespace

// An empty path or serial falls back to an index-based name, e.g. serial 'SIM2' for index 2, and
// negative ids fall back to the defaults. The error setting wins over noInfo.
SimWheel::SimWheel(const SimWheelSettings& settings, int index)
    : settings_(settings),
      path_(settings.path.empty() ? "tevrasim:" + std::to_string(index) : settings.path),
      serial_(settings.serial.empty() ? "SIM" + std::to_string(index) : settings.serial),
      vendor_(
          static_cast<unsigned short>(settings.vendor >= 0 ? settings.vendor : TEVRASIM_VENDOR_ID)),
      product_(
          static_cast<unsigned short>(settings.product >= 0 ? settings.product : kTevraProductId)),
      plugged_(settings.plugged),
      mode_(settings.error    ? Mode::Error
            : settings.noInfo ? Mode::NoInfo
                              : Mode::Idle),
      current_(settings.position),
      target_(settings.position),
      refuseSends_(settings.refuseSends),
      refuseGets_(settings.refuseGets),
      refuseErrno_(settings.refuseErrno) {
    if (settings_.version < 0)
        settings_.version = settings.extended ? kExtendedVersion : kStandardVersion;
}

// Only a plugged-to-unplugged change bumps generation_, so repeated unplugs and replugs leave it
// alone.
void SimWheel::setPlugged(bool plugged) {
    if (plugged_ && !plugged) ++generation_;
    plugged_ = plugged;
}

// Zero means none left. A positive count drops by one for each true, and a negative one stays true
// forever. Example: a count of 2 gives true, true, then false.
bool SimWheel::takeOne(int& counter) {
    if (counter == 0) return false;
    if (counter > 0) --counter;
    return true;
}

void SimWheel::refuse(int sends, int gets, int error) {
    refuseSends_ = sends;
    refuseGets_ = gets;
    refuseErrno_ = error;
}

// Copies at most kReplySize bytes over zeros. reply() still sets byte 0 and answers a version
// query with the version instead.
void SimWheel::overrideStatus(const unsigned char* report, int length) {
    overridden_ = report != nullptr;
    override_.fill(0);
    if (report != nullptr)
        std::memcpy(override_.data(), report, std::min<size_t>(length, override_.size()));
}

// Calling advance first lets a move already past its end land normally. A move still running jumps
// to its final slot, which position() then reports.
void SimWheel::enterError() {
    advance(Clock::now());
    if (mode_ == Mode::Moving || mode_ == Mode::Calibrating) current_ = final_;
    mode_ = Mode::Error;
}

int SimWheel::position() {
    advance(Clock::now());
    return mode_ == Mode::Idle || mode_ == Mode::Error ? current_ : -1;
}

// Shortest way round the ring. With 11 slots, going from 1 to 9 is 8 slots one way and 3 the
// other, so the result is 3.
int SimWheel::travel(int from, int to) const {
    const int total = settings_.totalSlots();
    const int way = std::abs(to - from) % total;
    return std::min(way, total - way);
}

// Example with 7+5 slots: position 6 gives (7, 1), 7 gives (1, 2) and 10 gives (1, 5).
std::pair<int, int> SimWheel::slotBytes(int position) const {
    if (!settings_.extended) return {position + 1, 1};
    // Part one turns first (part two at its slot 1), then part two from its slot 2.
    if (position < settings_.slots) return {position + 1, 1};
    return {1, position - settings_.slots + 2};
}

void SimWheel::advance(Clock::time_point now) {
    if ((mode_ != Mode::Moving && mode_ != Mode::Calibrating) || now < end_) return;
    current_ = final_;
    mode_ = endsInError_ ? Mode::Error : Mode::Idle;
    endsInError_ = false;
}

// slotByte is 1-based, so with 7 slots the bytes 0 and 8 put the wheel in Error. A miss sets
// final_ one slot past the target round the ring, so byte 7 ends at slot 0, while target_ keeps
// the ordered slot. The duration is moveMs plus slotMs per slot travelled: 600+150*3=1050 ms for
// three slots.
void SimWheel::startMove(int slotByte, Clock::time_point now) {
    if (mode_ != Mode::Idle) return;  // a busy or confused wheel ignores moves
    const int position = slotByte - 1;
    if (position < 0 || position >= settings_.totalSlots()) {
        mode_ = Mode::Error;  // no such slot
        return;
    }
    target_ = position;
    final_ = takeOne(settings_.miss) ? (position + 1) % settings_.totalSlots() : position;
    endsInError_ = takeOne(settings_.errors);
    start_ = now;
    end_ = now + std::chrono::milliseconds(settings_.moveMs +
                                           settings_.slotMs * travel(current_, final_));
    mode_ = Mode::Moving;
}

// Allowed from Idle, Error and NoInfo. It always ends at slot 0 in Idle, which is how a NoInfo
// wheel starts reporting its slot counts.
void SimWheel::startCalibration(Clock::time_point now) {
    if (mode_ == Mode::Moving || mode_ == Mode::Calibrating) return;
    target_ = 0;
    final_ = 0;
    endsInError_ = false;
    start_ = now;
    end_ = now + std::chrono::milliseconds(settings_.calibrateMs);
    mode_ = Mode::Calibrating;
}

// A query only chooses what later replies carry, until the next query. A move is ignored when the
// report is too short to hold its slot byte. Unknown groups and codes do nothing.
void SimWheel::act(const unsigned char* data, size_t length, Clock::time_point now) {
    const unsigned char code = data[kCodeByte];
    if (data[kGroupByte] == kGroupQuery) {
        if (code == kQueryStatus) query_ = Query::Status;
        if (code == kQueryVersion) query_ = Query::Version;
        return;
    }
    if (data[kGroupByte] != kGroupAct) return;
    if (code == kActCalibrate) startCalibration(now);
    if ((code == kActMove || code == kActMoveDirection) && length > kSlotByte)
        startMove(data[kSlotByte], now);
    if (code == kActClearError && mode_ == Mode::Error) mode_ = Mode::Idle;
}

// Checks the report id first (EPIPE), then the refusal counter, so refused sends are neither
// logged nor seen by the model. The log keeps the first 16 bytes of each report, zero-padded, for
// up to 4096 reports. Reports without the magic bytes are logged and accepted but change nothing.
int SimWheel::command(const unsigned char* data, size_t length, int* error) {
    if (data == nullptr || length < 1 || data[0] != kCommandReportId) {
        *error = EPIPE;  // the wheel stalls on reports it does not have
        return -1;
    }
    if (takeOne(refuseSends_)) {
        *error = refuseErrno_;
        return -1;
    }
    Command logged{};
    std::memcpy(logged.data(), data, std::min<size_t>(length, logged.size()));
    if (commands_.size() < kMaxLoggedCommands) commands_.push_back(logged);

    const auto now = Clock::now();
    advance(now);
    if (length > kCodeByte && data[1] == kMagic0 && data[2] == kMagic1) act(data, length, now);
    return static_cast<int>(length);
}

// While the wheel moves, the shown slot is interpolated as steps * elapsed / duration, walking the
// short way. Example: with 11 slots, current 0 and final 9, travel is 2 and (9-0+11)%11=9 exceeds
// 5, so the wheel goes backward. Halfway through, passed is 1 and the slot shown is 10. NoInfo
// reports zero slots.
void SimWheel::fillStatus(unsigned char* report) {
    report[kStateByte] = mode_ == Mode::Idle          ? kStateIdle
                         : mode_ == Mode::Error       ? kStateError
                         : mode_ == Mode::NoInfo      ? kStateNoInfo
                         : mode_ == Mode::Calibrating ? kStateCalibrating
                                                      : kStateMoving;
    int standing = current_;
    if (mode_ == Mode::Moving || mode_ == Mode::Calibrating) {
        // On the way: count off the slots passed so far, the short way round.
        const auto whole = std::max<Clock::duration::rep>(1, (end_ - start_).count());
        const int steps = travel(current_, final_);
        const int passed = static_cast<int>(steps * (Clock::now() - start_).count() / whole);
        const int total = settings_.totalSlots();
        const bool forward = (final_ - current_ + total) % total <= total / 2;
        standing = ((current_ + (forward ? passed : -passed)) % total + total) % total;
    }
    const auto target = slotBytes(target_);
    const auto here = slotBytes(standing);
    report[kTargetByte] = static_cast<unsigned char>(target.first);
    report[kSecondByte] = static_cast<unsigned char>(here.first);
    report[kCurrentByte] = static_cast<unsigned char>(here.first);
    report[kSlotsByte] = static_cast<unsigned char>(mode_ == Mode::NoInfo ? 0 : settings_.slots);
    if (settings_.extended) {
        report[kTarget2Byte] = static_cast<unsigned char>(target.second);
        report[kSecond2Byte] = static_cast<unsigned char>(here.second);
        report[kCurrent2Byte] = static_cast<unsigned char>(here.second);
        report[kSlots2Byte] =
            static_cast<unsigned char>(mode_ == Mode::NoInfo ? 0 : settings_.slots2);
    }
}

// Same id and refusal checks as command. After a version query, every reply carries only the
// version byte until a status query. The copy is cut to the caller's length, and that count is
// returned.
int SimWheel::reply(unsigned char* data, size_t length, int* error) {
    if (data == nullptr || length < 1 || data[0] != kReplyReportId) {
        *error = EPIPE;
        return -1;
    }
    if (takeOne(refuseGets_)) {
        *error = refuseErrno_;
        return -1;
    }
    advance(Clock::now());
    std::array<unsigned char, kReplySize> report{};
    if (query_ == Query::Version) {
        report[kVersionByte] = static_cast<unsigned char>(settings_.version);
    } else if (overridden_) {
        report = override_;
    } else {
        fillStatus(report.data());
    }
    report[0] = kReplyReportId;
    const size_t count = std::min(length, report.size());
    std::memcpy(data, report.data(), count);
    return static_cast<int>(count);
}
