/*
 * Speaks to one wheel over hidapi feature reports: each command is a short header copied into
 * commandReport and sent, and status replies land in statusReport. One mutex guards the device
 * handle and both buffers, while the atomic isOpen lets public calls refuse a closed wheel before
 * they lock. getPosition, setPosition and getSlotNum each call clearError first, which reads a
 * fresh status and clears any reported error. They then take the lock again and judge that status.
 * getPosition also keeps the re-send count that turns a wheel idling off its target into a fault
 * once retryLimit is reached.
 */
#include "CTevra.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

void pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// hidraw reports a device that went away as ENODEV; the others are refusals.
bool isDisconnect(int error) {
    return error == ENODEV || error == ENXIO || error == ESHUTDOWN;
}

constexpr int kTransferGone = -1;
constexpr int kTransferRefused = -2;

constexpr int kOk = 0;
constexpr int kBadId = 2;
constexpr int kGone = 4;
constexpr int kBusy = 5;
constexpr int kFault = 6;
constexpr int kIoError = 7;

}  // namespace

CTevra::CTevra() {
    hid_init();
}

CTevra::~CTevra() {
    std::lock_guard<std::mutex> guard(mutex);
    if (hidDevice != nullptr) {
        hid_close(hidDevice);
        hidDevice = nullptr;
    }
    isOpen.store(false);
}

bool CTevra::open(const char* path) {
    // An open object returns true without looking at the new path, so a second open keeps the
    // first device.
    if (isOpen.load()) return true;
    if (path == nullptr) return false;
    hid_device* device = hid_open_path(path);
    if (device == nullptr) return false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        hidDevice = device;
        // Copies at most size-1 bytes and writes a terminator in the last byte, so a long path is
        // cut short.
        std::strncpy(devicePath.data(), path, devicePath.size() - 1);
        devicePath.back() = '\0';
    }
    isOpen.store(true);

    // The firmware version tells the status layout; a failed query leaves the standard one.
    const unsigned char query[kHeaderLength] = {kCommandReportId, kMagic0, kMagic1, kGroupQuery,
                                                kQueryVersion};
    std::array<unsigned char, kBufferSize> reply{};
    sendCMD(query, kHeaderLength, true, reply.data());
    extendedStatus = reply[kVersionByte] > kLastStandardVersion;
    return true;
}

void CTevra::close() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (hidDevice != nullptr) hid_close(hidDevice);
        hidDevice = nullptr;
    }
    isOpen.store(false);
}

int CTevra::handleReportErr(int result) {
    // A lost device gives kGone, a refused transfer gives kIoError, and any byte count gives kOk.
    if (result >= 0) return kOk;
    return result == kTransferGone ? kGone : kIoError;
}

int CTevra::sendReport(const unsigned char* data) {
    const int result = hid_send_feature_report(hidDevice, data, static_cast<size_t>(sendLength));
    if (result >= 0) return result;
    const int error = errno;
    if (isDisconnect(error)) return kTransferGone;
    std::printf("SREPORT Err: %X\n", static_cast<unsigned>(error));
    std::fflush(stdout);
    return kTransferRefused;
}

int CTevra::getReport(unsigned char* data) {
    const int result = hid_get_feature_report(hidDevice, data, static_cast<size_t>(replyLength));
    if (result >= 0) return result;
    const int error = errno;
    if (isDisconnect(error)) return kTransferGone;
    std::printf("GREPORT Err: %X\n", static_cast<unsigned>(error));
    std::fflush(stdout);
    return kTransferRefused;
}

int CTevra::sendCMD(const unsigned char* command, int length, bool wantReply,
                    unsigned char* reply) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!ready()) return kBadId;
    commandReport.fill(0);
    // The length is clamped to 0..kSendLength and the rest of the report stays zero; a negative
    // length sends an all-zero report.
    const int used = length < 0 ? 0 : (length > kSendLength ? kSendLength : length);
    if (command != nullptr && used > 0) std::memcpy(commandReport.data(), command, used);
    const int sent = sendReport(commandReport.data());
    if (sent < 0) return handleReportErr(sent);
    pause(kCommandPauseMs);
    if (reply != nullptr && wantReply) {
        std::memset(reply, 0, kReplyLength);
        reply[0] = kReplyReportId;
        getReport(reply);  // the reply is the caller's to judge
    }
    // kOk here means only that the command went out; a failed reply read is not reported.
    return kOk;
}

// The caller holds the mutex. This sends a status query and reads the reply into statusReport; an
// error state is then cleared with one more command, and no further reply is read.
int CTevra::readStatusLocked() {
    if (!ready()) return kBadId;
    commandReport.fill(0);
    const unsigned char query[kHeaderLength] = {kCommandReportId, kMagic0, kMagic1, kGroupQuery,
                                                kQueryStatus};
    std::memcpy(commandReport.data(), query, kHeaderLength);
    int result = sendReport(commandReport.data());
    if (result < 0) return handleReportErr(result);

    statusReport.fill(0);
    statusReport[0] = kReplyReportId;
    result = getReport(statusReport.data());
    if (result < 0) return handleReportErr(result);

    if (status(kStateByte) == kStateError) {
        // The caller still sees the error in statusReport; the next read shows the state
        // after the clearing.
        const unsigned char clear[kHeaderLength] = {kCommandReportId, kMagic0, kMagic1, kGroupAct,
                                                    kActClearError};
        std::memcpy(commandReport.data(), clear, kHeaderLength);
        result = sendReport(commandReport.data());
        if (result < 0) return handleReportErr(result);
    }
    return kOk;
}

int CTevra::clearError() {
    std::lock_guard<std::mutex> guard(mutex);
    return readStatusLocked();
}

int CTevra::decodePair(int first, int second) const {
    // Positions run through the slots of part one (part two at its slot 1), then through
    // slots 2 onwards of part two (part one at its slot 1).
    const int partOneSlots = status(kSlotsByte);
    // With 5 slots in part one, (1,1) gives 0, (3,1) gives 2 and (1,3) gives 6; a pair with
    // neither part at slot 1 gives 0.
    if (first == 1) return second == 1 ? 0 : second + partOneSlots - 2;
    return second == 1 ? first - 1 : 0;
}

bool CTevra::settledLocked() const {
    // Settled means the target, second and current bytes agree; the extended layout needs the same
    // of part two's three bytes.
    const bool partOne =
        status(kTargetByte) == status(kSecondByte) && status(kSecondByte) == status(kCurrentByte);
    if (!extendedStatus) return partOne;
    return partOne && status(kTarget2Byte) == status(kSecond2Byte) &&
           status(kSecond2Byte) == status(kCurrent2Byte);
}

int CTevra::currentPositionLocked() const {
    // The standard layout holds a 1-based slot, so a byte of 3 gives position 2.
    if (!extendedStatus) return status(kCurrentByte) - 1;
    return decodePair(status(kCurrentByte), status(kCurrent2Byte));
}

int CTevra::targetPositionLocked() const {
    if (!extendedStatus) return status(kTargetByte) - 1;
    return decodePair(status(kTargetByte), status(kTarget2Byte));
}

int CTevra::sendMoveLocked(int position) {
    // The move byte is the 1-based slot, so position 0 goes out as 1; only its low 8 bits are
    // sent.
    const unsigned char code = direction_.load() ? kActMoveDirection : kActMove;
    const unsigned char move[kHeaderLength + 1] = {
        kCommandReportId, kMagic0, kMagic1,
        kGroupAct,        code,    static_cast<unsigned char>((position + 1) & 0xFF)};
    std::memcpy(commandReport.data(), move, sizeof move);
    const int result = sendReport(commandReport.data());
    if (result < 0) return handleReportErr(result);
    pause(kCommandPauseMs);
    return kOk;
}

int CTevra::getPosition(int* position) {
    if (!isOpen.load()) return kBadId;
    const int code = clearError();
    if (code != kOk) return code;

    std::lock_guard<std::mutex> guard(mutex);
    int value = -1;
    int result = kOk;
    // The status judged here is the one clearError read, from before its clear command took
    // effect.
    if (status(kStateByte) == kStateError) {
        value = status(kSecondByte);
        result = kFault;
    } else if (status(kStateByte) != kStateIdle) {
        value = -1;
    } else if (settledLocked()) {
        value = currentPositionLocked();
        retryCount = 0;
    } else if (retryCount >= retryLimit.load()) {
        retryCount = 0;
        value = status(kSecondByte);
        result = kFault;
    } else {
        // Idle away from its target: the move did not arrive, send it again. Only the
        // count of re-sends tells the outcome; this reading reports "moving".
        ++retryCount;
        const int target = targetPositionLocked();
        // The status is read again before re-sending, and the move goes out only if the wheel is
        // still idle.
        if (readStatusLocked() == kOk && status(kStateByte) == kStateIdle) sendMoveLocked(target);
        value = -1;
    }
    if (position != nullptr) *position = value;
    return result;
}

int CTevra::setPosition(int position) {
    if (!isOpen.load()) return kBadId;
    const int code = clearError();
    if (code != kOk) return code;

    std::lock_guard<std::mutex> guard(mutex);
    const unsigned char state = status(kStateByte);
    if (state != kStateIdle) return state == kStateError ? kFault : kBusy;
    if (!ready()) return kBadId;
    // A new move starts with a fresh re-send count.
    retryCount = 0;
    return sendMoveLocked(position);
}

int CTevra::getSlotNum(int* count) {
    if (!isOpen.load()) return kBadId;
    const int code = clearError();
    if (code != kOk) return code;

    std::lock_guard<std::mutex> guard(mutex);
    // Without slot information yet, the answer is kBusy rather than a count.
    if (status(kStateByte) == kStateNoInfo) return kBusy;
    slotCount = status(kSlotsByte);
    // Part two's slot 1 is shared with part one, so 5 and 4 slots give 8 positions, matching
    // decodePair.
    if (extendedStatus) slotCount += status(kSlots2Byte) - 1;
    if (count != nullptr) *count = slotCount;
    return kOk;
}
