/*
 * Runs the filter wheel's operations over a WheelLink and counts holds, so the link opens the
 * wheel on the first hold and closes it when the last hold is given back. Each operation takes its
 * own hold, and nested holds add to it. A move holds the wheel through runMove, waitForMove and
 * every updatePosition poll, which is why lock_ is recursive. setup() must choose the wheel before
 * open() opens anything. numPos_ and curPos_ are atomics, so readers need no lock.
 */
#include "devices/Tevra.h"

#include <cstdio>
#include <thread>

namespace {

constexpr const char* kErrorText = "Orvik/Tevra: error";
constexpr const char* kTimeoutText = "Orvik/Tevra: timeout";

}  // namespace

std::vector<Tevra::Description> Tevra::scan(Orvik* server) {
    // The no-op deleter lets the link share the caller's client without ever deleting it. A null
    // server yields the library link.
    const std::unique_ptr<WheelLink> link =
        WheelLink::over(std::shared_ptr<Orvik>(server, [](Orvik*) {}));
    return scan(*link);
}

std::vector<Tevra::Description> Tevra::scan(WheelLink& link) {
    std::vector<Description> wheels;
    int count = 0;
    const int status = link.countWheels(&count);
    if (status != 0) {
        std::fprintf(stderr, "%s: status %d instead of a wheel count\n", "+[Tevra scan:]", status);
        return wheels;
    }
    for (int index = 0; index < count; ++index) {
        Description wheel;
        // A wheel that cannot be opened or read is left out and the scan goes on. A count below 1
        // runs no iteration at all.
        if (link.describeWheel(index, &wheel) != 0) continue;
        wheels.push_back(wheel);
    }
    return wheels;
}

const char* Tevra::errorString(int code) {
    switch (code) {
        case kError:
            return kErrorText;
        case kTimeout:
            return kTimeoutText;
        default:
            return nullptr;
    }
}

Tevra::Tevra(std::shared_ptr<Orvik> server) : Tevra(std::move(server), Timing{}) {}

Tevra::Tevra(std::shared_ptr<Orvik> server, Timing timing)
    : orvikServer(std::move(server)), link_(WheelLink::over(orvikServer)), timing_(timing) {
    std::fprintf(stderr, "%s(%p)\n", "-[Tevra initWithServer:]",
                 static_cast<void*>(orvikServer.get()));
}

Tevra::Tevra(std::unique_ptr<WheelLink> link, Timing timing)
    : link_(std::move(link)), timing_(timing) {
    std::fprintf(stderr, "%s(%p)\n", "-[Tevra initWithServer:]", static_cast<void*>(nullptr));
}

Tevra::~Tevra() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (count > 0) {
        // Forcing a single hold makes the close below give the wheel back, however many holds were
        // still outstanding.
        count = 1;
        close();
    }
}

int Tevra::open() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Before setup(), identity and handle are both -1, so a hold is only counted and nothing is
    // opened.
    if (handle == identity) {
        ++count;
        return 0;
    }
    if (link_->open(identity) != 0) return kError;
    handle = identity;
    count = 1;
    return 0;
}

void Tevra::close() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (count <= 0) return;
    if (--count > 0) return;
    // Holds taken before setup() opened nothing, so there is nothing to give back.
    if (handle >= 0) link_->close(handle);
    handle = -1;
}

int Tevra::rescan() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::vector<Description> wheels = scan(*link_);
    if (wheels.empty()) return kError;
    for (const Description& wheel : wheels) {
        // The chosen wheel is kept only if a setup succeeded for it, which numPos_ above 0 shows.
        if (wheel.ID == identity && numPos_.load() > 0) return 0;
    }
    return setup(wheels.front().ID);
}

int Tevra::setup(int id) {
    std::fprintf(stderr, "%s(%d)\n", "-[Tevra setup:]", id);
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        identity = id;
    }
    const int opened = open();
    if (opened != 0) return opened;
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        int slots = 0;
        // Only the slot count decides the result. A failed position read in updatePosition leaves
        // curPos_ unchanged and still lets setup return 0.
        result = link_->slotCount(handle, &slots) != 0 ? kError : 0;
        if (result == 0) {
            numPos_.store(slots);
            updatePosition();
        }
    }
    close();
    return result;
}

int Tevra::updatePosition() {
    std::unique_lock<std::recursive_mutex> guard(lock_);
    std::fprintf(stderr, "%s:%p: ident=%d, handle=%d, count=%d\n", "-[Tevra updatePosition]",
                 static_cast<void*>(this), identity, handle, count);
    const int opened = open();
    if (opened != 0) return opened;
    int position = -1;
    const int result = link_->position(handle, &position) != 0 ? kError : 0;
    // curPos_ changes only on a successful read, so a failed read keeps the last known slot.
    if (result == 0) curPos_.store(position);
    close();
    return result;
}

template <typename Start>
int Tevra::runMove(Start start, int seconds) {
    const int opened = open();
    if (opened != 0) return opened;
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        result = start() != 0 ? kError : 0;
    }
    // runMove's own hold keeps the wheel open across all the polls, so the link is not reopened at
    // each poll.
    if (result == 0) result = waitForMove(seconds);
    // A move that failed (the wheel's error state, a lost read) may have left the wheel
    // anywhere: read where it stands, so that curPos() names the filter in the beam.
    if (result == kError) updatePosition();
    close();
    return result;
}

int Tevra::moveToPosition(int slot) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::fprintf(stderr, "%s(%d): ident=%d\n", "-[Tevra moveToPosition:]", slot, identity);
    }
    const int result = runMove([&] { return link_->move(handle, slot); }, kMoveSeconds);
    // kMissed only follows a move that ended normally. Errors and timeouts are returned as they
    // are.
    if (result != 0 || curPos_.load() == slot) return result;
    std::fprintf(stderr, "%s(%d): stopped on slot %d\n", "-[Tevra moveToPosition:]", slot,
                 curPos_.load());
    return kMissed;
}

int Tevra::calibrate() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::fprintf(stderr, "%s:%p: ident=%d, handle=%d\n", "-[Tevra calibrate]",
                     static_cast<void*>(this), identity, handle);
    }
    return runMove([&] { return link_->calibrate(handle); }, kCalibrateSeconds);
}

int Tevra::waitForMove(int seconds) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::fprintf(stderr, "%s(%d) ident=%d\n", "-[Tevra waitForMove:]", seconds, identity);
    }
    const int opened = open();
    if (opened != 0) return opened;
    const auto start = std::chrono::steady_clock::now();
    // With default timing, 1000 ms times 20 gives a 20-second limit, polled once a second. The
    // comparison is strict, so the wait ends at the first poll taken after the limit has passed.
    const auto limit = timing_.second * seconds;
    int result = 0;
    for (;;) {
        // The sleeps run without the lock, so other operations may come in between polls.
        std::this_thread::sleep_for(timing_.poll);
        result = updatePosition();
        if (result != 0) break;
        // A position of 0 or more means the wheel has stopped. This is checked before the limit,
        // so a wheel found at rest returns 0 even when the wait is late or giving up.
        if (curPos_.load() >= 0) break;
        if (std::chrono::steady_clock::now() - start > limit || givingUp_.load()) {
            result = kTimeout;
            break;
        }
    }
    close();
    return result;
}
