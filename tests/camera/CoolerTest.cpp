// The simulated cooler's dynamics, with time passed in (no waiting).

#include <gtest/gtest.h>

#include "Cooler.h"

namespace {

using kolvisim::Cooler;
using std::chrono::seconds;

// The cooler is built from the ambient temperature, whether a cooler is present, and the start
// time. While off, the sensor sits 3 degrees above the 20 ambient, at zero power.
TEST(CoolerModel, SitsAboveAmbientWhileOff) {
    const auto t0 = Cooler::Clock::now();
    Cooler cooler(20.0, true, t0);
    EXPECT_NEAR(cooler.temperature(t0 + seconds(100)), 23.0, 0.01);
    EXPECT_EQ(cooler.power(t0 + seconds(100)), 0.0);
}

TEST(CoolerModel, ReachesItsTargetOverTensOfSeconds) {
    const auto t0 = Cooler::Clock::now();
    Cooler cooler(20.0, true, t0);
    // The target is set before switching on. Far from the target, the cooler draws the full 100 at
    // one second.
    cooler.setTarget(-10.0, t0);
    cooler.setOn(true, t0);
    EXPECT_EQ(cooler.power(t0 + seconds(1)), 100.0);
    const double after5 = cooler.temperature(t0 + seconds(5));
    EXPECT_LT(after5, 20.0);
    // After 5 s the sensor is below ambient but not yet near the target, so the cooling is
    // gradual.
    EXPECT_GT(after5, -8.0);  // not there yet
    EXPECT_NEAR(cooler.temperature(t0 + seconds(90)), -10.0, 0.5);
    const double holding = cooler.power(t0 + seconds(90));
    // Holding -10 takes less than full power but more than half.
    EXPECT_GT(holding, 50.0);
    EXPECT_LT(holding, 100.0);
    // Switched off, it warms up again.
    cooler.setOn(false, t0 + seconds(90));
    // Switched off at 90 s, it is back at ambient plus 3 by 300 s.
    EXPECT_NEAR(cooler.temperature(t0 + seconds(300)), 23.0, 0.5);
    EXPECT_EQ(cooler.power(t0 + seconds(300)), 0.0);
}

TEST(CoolerModel, AnUnreachableTargetRunsAtFullPower) {
    const auto t0 = Cooler::Clock::now();
    Cooler cooler(20.0, true, t0);
    cooler.setTarget(-40.0, t0);
    cooler.setOn(true, t0);
    // A -40 target cannot be reached: the sensor bottoms out near -17, 40 below the 23 it holds
    // when off, and power stays at 100.
    EXPECT_NEAR(cooler.temperature(t0 + seconds(200)), -17.0, 0.5);
    EXPECT_EQ(cooler.power(t0 + seconds(200)), 100.0);
}

TEST(CoolerModel, AnAbsentCoolerDoesNothing) {
    const auto t0 = Cooler::Clock::now();
    // With no cooler present, setTarget and setOn change nothing: it stays at 10 + 3 with zero
    // power.
    Cooler cooler(10.0, false, t0);
    cooler.setTarget(-10.0, t0);
    cooler.setOn(true, t0);
    EXPECT_NEAR(cooler.temperature(t0 + seconds(100)), 13.0, 0.01);
    EXPECT_EQ(cooler.power(t0 + seconds(100)), 0.0);
}

}  // namespace
