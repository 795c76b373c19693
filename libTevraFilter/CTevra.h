// One open Tevra filter wheel, driven through HID feature reports: a 16-byte command
// report (id 3) out and a 17-byte reply report (id 1) back.
//
// Every int result is a TevraErrorCode. The exchanges of one wheel are serialised by its
// mutex, which is held across a whole exchange, pauses included.
#pragma once

#include <hidapi.h>

#include <array>
#include <atomic>
#include <mutex>

class CTevra {
  public:
    static constexpr int kSendLength = 16;   // command report, report id included
    static constexpr int kReplyLength = 17;  // reply report, report id included
    static constexpr int kBufferSize = 128;
    static constexpr int kPathSize = 256;
    static constexpr int kDefaultRetryLimit = 3;

    // Report ids and the command header.
    static constexpr unsigned char kCommandReportId = 0x03;
    static constexpr unsigned char kReplyReportId = 0x01;
    static constexpr unsigned char kMagic0 = 0x7E;
    static constexpr unsigned char kMagic1 = 0x5A;
    static constexpr unsigned char kGroupAct = 0x01;
    static constexpr unsigned char kGroupQuery = 0x02;
    // Command codes: queries (group kGroupQuery) and actions (group kGroupAct).
    static constexpr unsigned char kQueryStatus = 0x01;
    static constexpr unsigned char kQueryVersion = 0x04;
    static constexpr unsigned char kActCalibrate = 0x01;
    static constexpr unsigned char kActMove = 0x02;
    static constexpr unsigned char kActMoveDirection = 0x03;
    static constexpr unsigned char kActClearError = 0x0F;
    // Length of a header-only command: report id, two magic bytes, group, code.
    static constexpr int kHeaderLength = 5;

    CTevra();
    ~CTevra();
    CTevra(const CTevra&) = delete;
    CTevra& operator=(const CTevra&) = delete;

    // Opens the wheel at a HID path from an enumeration and learns its status layout.
    bool open(const char* path);
    void close();

    // Sends `length` bytes (at most 16; report id and header included, the rest zero) and,
    // when `wantReply` is set and `reply` is given, reads reply report 1 into `reply`
    // (at least 17 bytes). Always pauses 200 ms after the send.
    int sendCMD(const unsigned char* command, int length, bool wantReply, unsigned char* reply);
    // Reads the status and clears an error state (which the caller still sees once).
    int clearError();
    // The 0-based position, -1 while the wheel moves; re-sends a move that did not arrive.
    int getPosition(int* position);
    // Starts a move to a 0-based position (not range-checked).
    int setPosition(int position);
    // The number of slots; also remembered in slotCount.
    int getSlotNum(int* count);

    // Maps a HID transfer result: >= 0 -> 0, -1 (disconnected) -> 4, other -> 7.
    static int handleReportErr(int result);

    const char* path() const { return devicePath.data(); }
    bool direction() const { return direction_.load(); }
    void setDirection(bool value) { direction_.store(value); }
    void setRetryLimit(int limit) { retryLimit.store(limit); }

  private:
    // Byte offsets in the reply report after a status query.
    static constexpr int kStateByte = 4;
    static constexpr int kTargetByte = 6;
    static constexpr int kSecondByte = 7;
    static constexpr int kCurrentByte = 8;
    static constexpr int kSlotsByte = 9;
    static constexpr int kTarget2Byte = 10;
    static constexpr int kSecond2Byte = 11;
    static constexpr int kCurrent2Byte = 12;
    static constexpr int kSlots2Byte = 13;
    static constexpr int kVersionByte = 4;
    static constexpr int kMoveSlotByte = 5;
    // Wheel states in kStateByte; any other value means busy.
    static constexpr unsigned char kStateNoInfo = 0;
    static constexpr unsigned char kStateIdle = 1;
    static constexpr unsigned char kStateError = 6;
    // Firmware versions above this one use the two-part status layout.
    static constexpr unsigned char kLastStandardVersion = 15;
    static constexpr int kCommandPauseMs = 200;

    bool ready() const { return isOpen.load() && hidDevice != nullptr; }
    // The status read of clearError, with the mutex held.
    int readStatusLocked();
    // Sends the move report for a 0-based position and pauses, with the mutex held.
    int sendMoveLocked(int position);
    // HID transfers: the byte count, -1 when the device is gone, -2 when the transfer was
    // refused (with the error printed).
    int sendReport(const unsigned char* data);
    int getReport(unsigned char* data);

    bool settledLocked() const;
    int decodePair(int first, int second) const;
    int currentPositionLocked() const;
    int targetPositionLocked() const;
    unsigned char status(int byte) const { return statusReport[byte]; }

    hid_device* hidDevice = nullptr;
    std::mutex mutex;
    int sendLength = kSendLength;
    int replyLength = kReplyLength;
    std::array<unsigned char, kBufferSize> statusReport{};
    std::array<unsigned char, kBufferSize> commandReport{};
    std::array<char, kPathSize> devicePath{};
    std::atomic<bool> isOpen{false};
    // Set from other threads while moves run; read at the next move.
    std::atomic<bool> direction_{false};
    int slotCount = 0;
    int retryCount = 0;
    std::atomic<int> retryLimit{kDefaultRetryLimit};
    bool extendedStatus = false;
};
