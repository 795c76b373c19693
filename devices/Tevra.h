// The application's filter-wheel object. Its exchanges go through a WheelLink chosen at
// construction: a remote device server (an Orvik client, shared with the camera) or,
// without one, libTevraFilter; tests give fakes. The wheel is opened only for the length
// of each operation and closed again afterwards.
//
// Results are int codes: 0 for success, kError (3000) for any refusal by the library or the
// server, kTimeout (3001) for a move or calibration that did not end in time. Slots are
// counted from 0.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/WheelLink.h"

class Orvik;

class Tevra {
  public:
    static constexpr int kError = 3000;
    static constexpr int kTimeout = 3001;
    // moveToPosition: the wheel stopped on another slot (curPos() names it). errorString()
    // keeps to its two codes; describeError() tells this one.
    static constexpr int kMissed = 3002;
    static constexpr int kMoveSeconds = 20;       // longest wait for a move
    static constexpr int kCalibrateSeconds = 40;  // longest wait for a calibration

    // One wheel found by scan(): ID (to pass to setup()), Name (e.g. "Tevra"), slotNum.
    using Description = WheelInfo;

    // How long the waits take: one position read per `poll` while a move runs, and a
    // second of the move and calibration limits lasts `second`. Tests shorten both.
    struct Timing {
        std::chrono::milliseconds poll{1000};
        std::chrono::milliseconds second{1000};
    };

    // Lists the wheels that could be opened, locally (server null) or through the server.
    // An empty list when no wheel was found. Must not run while another Tevra works locally.
    static std::vector<Description> scan(Orvik* server);
    // The same over any link. A status that came instead of a wheel count (a server that
    // is full, for example) gives an empty list and a trace line.
    static std::vector<Description> scan(WheelLink& link);

    // The text of a wheel code (3000, 3001), or null for any other code.
    static const char* errorString(int code);

    // A wheel object working through `server` (a counted reference is kept), or through the
    // local driver library when `server` is null. Nothing is opened yet.
    explicit Tevra(std::shared_ptr<Orvik> server);
    Tevra(std::shared_ptr<Orvik> server, Timing timing);
    // A wheel behind any link (tests use fakes).
    Tevra(std::unique_ptr<WheelLink> link, Timing timing);
    ~Tevra();
    Tevra(const Tevra&) = delete;
    Tevra& operator=(const Tevra&) = delete;

    // Takes a hold: opens the wheel unless this object already has it open. 0 or kError.
    int open();
    // Gives a hold back; the last one closes the wheel.
    void close();

    // Chooses the wheel (an ID from scan()), reads its number of slots into numPos() and
    // its position into curPos(). 0, or kError when the wheel could not be read.
    int setup(int id);
    // Calibrates and waits up to kCalibrateSeconds for the wheel to stop. 0, kError, kTimeout.
    int calibrate();
    // Moves to `slot` and waits up to kMoveSeconds for the wheel to stop. 0, kError,
    // kTimeout, or kMissed when it stopped on another slot. After a failed move the position
    // is read again, so curPos() names the slot the wheel reports.
    int moveToPosition(int slot);
    // Looks for wheels again (one plugged in after start-up): keeps the chosen wheel when it
    // is still there, else sets up the first wheel found. 0 with a wheel set up, else kError.
    int rescan();
    // Reads the position into curPos() (-1 while the wheel moves). 0 or kError.
    int updatePosition();
    // Polls the position once a second until the wheel has stopped (0) or more than
    // `seconds` have passed (kTimeout); a failed read ends the wait with its code.
    int waitForMove(int seconds);
    // Ends the wait of a move or calibration under way (and of every later one) at its next
    // poll with kTimeout: quitting does not wait out a 40-second calibration.
    void giveUp() { givingUp_.store(true); }

    // Number of slots of the wheel (0 before a successful setup()).
    int numPos() const { return numPos_.load(); }
    // Last slot read, -1 while the wheel moved at that read (and before setup()).
    int curPos() const { return curPos_.load(); }

  private:
    // Starts a move or calibration through `start`, then waits up to `seconds`.
    template <typename Start>
    int runMove(Start start, int seconds);

    std::shared_ptr<Orvik> orvikServer;
    std::unique_ptr<WheelLink> link_;
    Timing timing_;
    int identity = -1;  // wheel id chosen by setup()
    int handle = -1;    // id of the opened wheel, -1 while closed
    int count = 0;      // holds taken and not given back
    std::atomic<int> numPos_{0};
    std::atomic<int> curPos_{-1};
    std::atomic<bool> givingUp_{false};
    std::recursive_mutex lock_;  // guards open/close and every device call
};
