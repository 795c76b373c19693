// The camera object over a fake link: sensor sizes it cannot hold, statuses that are no
// camera count, and a camera that goes away while open.

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "FakeCameraLink.h"
#include "devices/Kolvi.h"

namespace {

using camtest::FakeCamera;
using camtest::FakeCameraLink;

std::unique_ptr<Kolvi> cameraOver(FakeCamera* fake) {
    return std::make_unique<Kolvi>(std::make_unique<FakeCameraLink>(fake));
}

struct Sensor {
    int64_t width;
    int64_t height;
    int code;  // of open
};

class KolviSensorSize : public ::testing::TestWithParam<Sensor> {};

TEST_P(KolviSensorSize, OpenRefusesWhatTheClassCannotHold) {
    FakeCamera fake;
    fake.info.maxWidth = GetParam().width;
    fake.info.maxHeight = GetParam().height;
    const auto cam = cameraOver(&fake);
    EXPECT_EQ(cam->open(), GetParam().code);
    EXPECT_EQ(cam->isOpen(), GetParam().code == 0);
    if (GetParam().code == 0) return;
    EXPECT_EQ(fake.closes, 1);  // the device is not left open behind a closed object
    EXPECT_STREQ(Kolvi::errorString(GetParam().code), "Orvik/Kolvi: invalid device");
    EXPECT_EQ(cam->wmax(), 0);
    EXPECT_EQ(cam->w(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KolviSensorSize,
    ::testing::Values(Sensor{65536, 32770, Kolvi::kErrInvalidDevice},  // wraps a 32-bit size
                      Sensor{46341, 46341, Kolvi::kErrInvalidDevice},  // 6.4 GB of colour
                      Sensor{-640, 480, Kolvi::kErrInvalidDevice},
                      Sensor{65535, 4096, 0},   // 805 MB of colour: still held
                      Sensor{18900, 18900, 0},  // just below 1 GiB of colour
                      Sensor{18919, 18919, Kolvi::kErrInvalidDevice}));

TEST(KolviFakeLink, AFrameBeyondTheLimitIsNeverAllocated) {
    // Before the first open a window is kept as asked, however large.
    FakeCamera fake;
    const auto cam = cameraOver(&fake);
    ASSERT_EQ(cam->setBinning(1), 0);
    ASSERT_EQ(cam->setWindowX(0, 0, INT_MAX, INT_MAX), 0);
    ASSERT_EQ(cam->setBPP(16), 0);
    EXPECT_EQ(cam->expose(), Kolvi::kErrROI);
    EXPECT_EQ(cam->startVideo(), Kolvi::kErrROI);
    EXPECT_EQ(cam->imageBytes(), 0U);
    EXPECT_TRUE(cam->frame().empty());
}

TEST(KolviFakeLink, AStatusInsteadOfACountIsNoCamera) {
    FakeCamera fake;
    fake.countStatus = 104;
    fake.count = 64;
    FakeCameraLink link(&fake);
    int status = 0;
    EXPECT_TRUE(Kolvi::scan(link, &status).empty());
    EXPECT_EQ(status, 104);
}

TEST(KolviFakeLink, ACameraFoundGoneIsClosedAndOpenLooksAgain) {
    FakeCamera fake;
    const auto cam = cameraOver(&fake);
    ASSERT_EQ(cam->open(), 0);
    fake.controlResult = fake.goneCode;
    EXPECT_EQ(cam->updateTemp(), Kolvi::kErrTemperature);
    EXPECT_FALSE(cam->isOpen());
    EXPECT_EQ(fake.closes, 1);
    fake.controlResult = 0;  // plugged in again
    ASSERT_EQ(cam->open(), 0);
    EXPECT_EQ(fake.opens, 2);
    EXPECT_TRUE(cam->isOpen());
    EXPECT_EQ(cam->updateTemp(), 0);
}

TEST(KolviFakeLink, AnOrdinaryRefusalKeepsTheCameraOpen) {
    FakeCamera fake;
    const auto cam = cameraOver(&fake);
    ASSERT_EQ(cam->open(), 0);
    fake.controlResult = KOLVI_ERROR_GENERAL;
    EXPECT_EQ(cam->setGain(5), Kolvi::kErrError);
    EXPECT_TRUE(cam->isOpen());
}

}  // namespace
