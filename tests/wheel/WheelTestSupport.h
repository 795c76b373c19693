// Helpers shared by the filter-wheel tests: the simulated wheels under libTevraFilter.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TevraFilter.h"
#include "sim/hid-wheel/TevraSim.h"

namespace wheeltest {

using Command = std::array<unsigned char, TEVRASIM_COMMAND_SIZE>;

// Short moves so that tests do not wait for the realistic defaults.
inline const std::string kQuick = "move_ms=60,slot_ms=0,calibrate_ms=120";

// Polls `done` every 5 ms for at most `limit`; true as soon as it holds.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::vector<Command> commands(int wheel) {
    const int total = tevrasim_commands(wheel, nullptr, 0);
    std::vector<Command> out(total > 0 ? total : 0);
    if (!out.empty()) tevrasim_commands(wheel, out[0].data(), total);
    return out;
}

// Commands with this group and code byte (bytes 3 and 4).
inline std::vector<Command> commandsOf(int wheel, unsigned char group, unsigned char code) {
    std::vector<Command> out;
    for (const auto& c : commands(wheel))
        if (c[3] == group && c[4] == code) out.push_back(c);
    return out;
}

inline int moveCount(int wheel) {
    return static_cast<int>(commandsOf(wheel, 0x01, 0x02).size() +
                            commandsOf(wheel, 0x01, 0x03).size());
}

// Starts every test from an empty bus and empty id tables.
class WheelFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(tevrasim_configure("none"), 0);
        ASSERT_EQ(TevraGetNum(), 0);
    }
    void TearDown() override {
        for (int wheel = 0; wheel < tevrasim_wheel_count(); ++wheel) tevrasim_hold(wheel, false);
        tevrasim_configure("none");
        TevraGetNum();
    }

    // Configures the wheels and enumerates them; returns the number found.
    int configure(const std::string& settings) {
        EXPECT_GE(tevrasim_configure(settings.c_str()), 0) << settings;
        return TevraGetNum();
    }

    // Configures one wheel, enumerates and opens it; returns its id (-1 on failure).
    int openOne(const std::string& settings) {
        if (configure(settings) != 1) return -1;
        int id = -1;
        if (TevraGetID(0, &id) != TevraOk) return -1;
        return TevraOpen(id) == TevraOk ? id : -1;
    }

    // Waits until simulated wheel `wheel` stands still.
    static bool waitStill(int wheel) {
        return waitUntil([wheel] { return tevrasim_position(wheel) >= 0; });
    }
};

}  // namespace wheeltest
