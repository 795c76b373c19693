// The path under the filter-wheel object: one implementation over libTevraFilter
// (LibraryWheelLink), one over the remote device protocol (OrvikWheelLink), and fakes in
// tests. Tevra keeps the state, the lock, the holds, the trace lines and each operation's
// steps; a link carries out one exchange per call: 0 for done, anything else is a refusal.
#pragma once

#include <memory>
#include <string>

class Orvik;

// What scan() learns of one wheel.
struct WheelInfo {
    int ID = -1;
    std::string Name;
    int slotNum = 0;
};

class WheelLink {
  public:
    virtual ~WheelLink() = default;

    // The library link when `server` is null, else the link over that client.
    static std::unique_ptr<WheelLink> over(const std::shared_ptr<Orvik>& server);

    // The number of wheels present; 0 with the count, or the status that came instead of
    // a count (below 1 means none). Locally this enumerates the bus again.
    virtual int countWheels(int* count) = 0;
    // Opens the wheel at enumeration `index`, reads its description and closes it again;
    // non-zero when it could not be opened or read.
    virtual int describeWheel(int index, WheelInfo* info) = 0;
    virtual int open(int id) = 0;
    virtual void close(int id) = 0;
    virtual int slotCount(int id, int* slots) = 0;
    // The slot, counted from 0, or -1 while the wheel moves.
    virtual int position(int id, int* slot) = 0;
    virtual int move(int id, int slot) = 0;
    virtual int calibrate(int id) = 0;
};
