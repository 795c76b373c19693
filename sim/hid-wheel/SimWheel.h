// One simulated Tevra filter wheel: answers the command report (id 3) and the reply report
// (id 1) as the real wheel does, with moves and calibration that take time.
//
// Not thread-safe by itself: SimBus serialises every call.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sim/hid-wheel/SimSettings.h"

class SimWheel {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kCommandSize = 16;
    static constexpr int kReplySize = 17;
    using Command = std::array<unsigned char, kCommandSize>;

    SimWheel(const SimWheelSettings& settings, int index);

    const std::string& path() const { return path_; }
    const std::string& serial() const { return serial_; }
    unsigned short vendor() const { return vendor_; }
    unsigned short product() const { return product_; }
    bool openFails() const { return settings_.openFails; }
    bool plugged() const { return plugged_; }
    // Changes at every unplug, so that handles opened before it stay dead.
    unsigned generation() const { return generation_; }
    void setPlugged(bool plugged);

    // A command report from the host: the bytes taken, or -1 with *error set.
    int command(const unsigned char* data, size_t length, int* error);
    // A reply report for the host: the bytes written, or -1 with *error set.
    int reply(unsigned char* data, size_t length, int* error);

    // The next `sends` command and `gets` reply transfers are refused with `error` (-1: all).
    void refuse(int sends, int gets, int error);
    // Status replies carry these bytes instead of the model's (null: the model again).
    void overrideStatus(const unsigned char* report, int length);
    // The next `moves` moves stop one slot past their target (-1: all).
    void setMiss(int moves) { settings_.miss = moves; }
    // Puts the wheel into its error state now.
    void enterError();

    const std::vector<Command>& commands() const { return commands_; }
    void clearCommands() { commands_.clear(); }
    // The 0-based slot where the wheel stands, -1 while it moves or calibrates.
    int position();

    // Transfers waiting because the wheel is held (see SimBus::hold).
    bool held = false;
    int waiting = 0;

  private:
    enum class Mode { Idle, Moving, Calibrating, Error, NoInfo };
    enum class Query { Status, Version };

    void advance(Clock::time_point now);
    void startMove(int slotByte, Clock::time_point now);
    void startCalibration(Clock::time_point now);
    void act(const unsigned char* data, size_t length, Clock::time_point now);
    void fillStatus(unsigned char* report);
    // The 1-based slot bytes of (part one, part two) for a 0-based position.
    std::pair<int, int> slotBytes(int position) const;
    int travel(int from, int to) const;
    static bool takeOne(int& counter);

    SimWheelSettings settings_;
    std::string path_;
    std::string serial_;
    unsigned short vendor_;
    unsigned short product_;
    bool plugged_;
    unsigned generation_ = 0;

    Mode mode_;
    int current_;               // 0-based slot where the wheel stands (or set off from)
    int target_;                // 0-based slot it was told to go to
    int final_ = 0;             // where the running move or calibration stops
    bool endsInError_ = false;  // the running move ends in the error state
    Clock::time_point start_{};
    Clock::time_point end_{};

    Query query_ = Query::Status;
    bool overridden_ = false;
    std::array<unsigned char, kReplySize> override_{};
    int refuseSends_ = 0;
    int refuseGets_ = 0;
    int refuseErrno_;
    std::vector<Command> commands_;
};
