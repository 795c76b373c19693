// The test control interface of the simulated wheels.
#include "sim/hid-wheel/TevraSim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/hid-wheel/SimBus.h"

namespace {

// Result code of the control functions when the index names no wheel. It is the same -1 that
// tevrasim_hold returns on failure.
constexpr int kNoWheel = -1;

// Returns 0 when SimBus::withWheel reports success for this index and -1 when it does not. Callers
// that need a value from the wheel write it from inside `work`.
int onWheel(int wheel, const std::function<void(SimWheel&)>& work) {
    return SimBus::instance().withWheel(wheel, work) ? 0 : kNoWheel;
}

}  // namespace

extern "C" {

int tevrasim_configure(const char* settings) {
    std::vector<SimWheelSettings> wheels;
    std::string error;
    // A null `settings` is parsed as empty text. When parsing fails, the function returns before
    // SimBus::configure, so the wheels stay as they were.
    if (!parseSimSettings(settings != nullptr ? settings : "", wheels, error)) {
        std::fprintf(stderr, "tevrasim: %s\n", error.c_str());
        return -1;
    }
    SimBus::instance().configure(wheels);
    // The count comes from the parsed list, so it is known before the bus is asked.
    return static_cast<int>(wheels.size());
}

int tevrasim_wheel_count(void) {
    return SimBus::instance().wheelCount();
}

int tevrasim_plug(int wheel, bool plugged) {
    return onWheel(wheel, [plugged](SimWheel& w) { w.setPlugged(plugged); });
}

int tevrasim_refuse(int wheel, int sends, int gets, int error) {
    return onWheel(wheel, [=](SimWheel& w) { w.refuse(sends, gets, error); });
}

int tevrasim_miss(int wheel, int moves) {
    return onWheel(wheel, [moves](SimWheel& w) { w.setMiss(moves); });
}

int tevrasim_error(int wheel) {
    return onWheel(wheel, [](SimWheel& w) { w.enterError(); });
}

int tevrasim_set_status(int wheel, const unsigned char* report, int length) {
    // A negative length is passed on as 0.
    return onWheel(wheel, [=](SimWheel& w) { w.overrideStatus(report, std::max(length, 0)); });
}

int tevrasim_commands(int wheel, unsigned char* reports, int max) {
    int total = kNoWheel;
    onWheel(wheel, [&](SimWheel& w) {
        const auto& commands = w.commands();
        total = static_cast<int>(commands.size());
        // With a null `reports` or a `max` of 0 or less, nothing is copied, but the total is still
        // returned. For example, a wheel holding 5 commands with max 3 copies 48 bytes and returns
        // 5.
        const int copied = reports == nullptr ? 0 : std::min(std::max(max, 0), total);
        for (int i = 0; i < copied; ++i)
            std::memcpy(reports + static_cast<size_t>(i) * TEVRASIM_COMMAND_SIZE, commands[i].data(),
                        TEVRASIM_COMMAND_SIZE);
    });
    // This stays -1 only when onWheel found no wheel, since the lambda always overwrites it.
    return total;
}

int tevrasim_clear_commands(int wheel) {
    return onWheel(wheel, [](SimWheel& w) { w.clearCommands(); });
}

int tevrasim_hold(int wheel, bool held) {
    // The bus is asked directly, and its own answer decides 0 or -1.
    return SimBus::instance().hold(wheel, held) ? 0 : -1;
}

int tevrasim_waiting(int wheel) {
    int waiting = kNoWheel;
    onWheel(wheel, [&](SimWheel& w) { waiting = w.waiting; });
    return waiting;
}

int tevrasim_open_handles(int wheel) {
    return SimBus::instance().openHandles(wheel);
}

int tevrasim_position(int wheel) {
    int position = kNoWheel;
    // The failure is checked explicitly, so a missing wheel returns -1 without relying on
    // `position` keeping its initial value.
    if (onWheel(wheel, [&](SimWheel& w) { position = w.position(); }) != 0) return kNoWheel;
    return position;
}

}  // extern "C"
