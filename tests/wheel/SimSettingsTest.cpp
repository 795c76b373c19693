// The text form of the simulated wheels' settings, as TEVRA_SIM and tests write it.
#include <ostream>
#include <string>

#include "tests/wheel/WheelTestSupport.h"

namespace wheeltest {
namespace {

// Each case pairs a settings text with the count tevrasim_configure must return for it and the
// count TevraGetNum must then report.
struct SettingsCase {
    const char* text;
    int wheels;  // -1: refused
    int found;   // wheels the library enumerates
};

// Lets gtest name a failing case by its quoted settings text.
void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class SimSettings : public WheelFixture, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SimSettings, AreReadOrRefusedAsAWhole) {
    const SettingsCase& c = GetParam();
    // Two wheels are configured first, so a refused text can be told apart from one that was
    // accepted: a refusal must leave the count at 2.
    ASSERT_EQ(tevrasim_configure("wheel; wheel"), 2);
    EXPECT_EQ(tevrasim_configure(c.text), c.wheels);
    EXPECT_EQ(tevrasim_wheel_count(), c.wheels < 0 ? 2 : c.wheels) << "refused: unchanged";
    if (c.wheels >= 0) {
        // Only accepted texts are enumerated; found can be lower than wheels, as in "wheel;
        // plugged=0; vendor=0x1234", which configures three wheels while the library finds one.
        EXPECT_EQ(TevraGetNum(), c.found);
    }
}

// A single bad entry refuses the whole text, as "wheel; miss=-2" does even though its first entry
// is valid.
INSTANTIATE_TEST_SUITE_P(
    Texts, SimSettings,
    ::testing::Values(
        SettingsCase{"none", 0, 0}, SettingsCase{"  none\n", 0, 0}, SettingsCase{"wheel", 1, 1},
        SettingsCase{"slots=5", 1, 1}, SettingsCase{"slots=5; slots=7,extended=1", 2, 2},
        SettingsCase{"# two wheels\nslots=5 move_ms=10\n\nwheel # spare\n", 2, 2},
        SettingsCase{"wheel; plugged=0; vendor=0x1234", 3, 1}, SettingsCase{"slots=0x10", 1, 1},
        SettingsCase{"", -1, 0}, SettingsCase{" ; ", -1, 0}, SettingsCase{"slotz=5", -1, 0},
        SettingsCase{"slots=0", -1, 0}, SettingsCase{"slots=256", -1, 0},
        SettingsCase{"slots=5x", -1, 0}, SettingsCase{"slots", -1, 0},
        SettingsCase{"slots=5,position=5", -1, 0},
        SettingsCase{"extended=1,slots=5,slots2=5,position=8", 1, 1},
        SettingsCase{"extended=maybe", -1, 0}, SettingsCase{"wheel; miss=-2", -1, 0}));

using SimDefaults = WheelFixture;

TEST_F(SimDefaults, WheelHasSevenSlotsAndMoves) {
    const int id = openOne("wheel");
    ASSERT_EQ(id, 0);
    TevraInfo info{};
    ASSERT_EQ(TevraGetProperty(id, &info), TevraOk);
    EXPECT_EQ(info.slotNum, 7);
    ASSERT_EQ(TevraSetPosition(id, 3), TevraOk);
    // tevrasim_position reads negative while the wheel moves, so waiting for a non-negative value
    // waits for the move to end.
    ASSERT_TRUE(waitStill(0));
    EXPECT_EQ(tevrasim_position(0), 3);
}

}  // namespace
}  // namespace wheeltest
