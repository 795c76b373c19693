// The camera object driven against the simulated SDK: scan, open, settings and their
// codes, geometry, cooler, white balance, temperature, exposures and video.

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include "SimEnv.h"
#include "devices/Kolvi.h"
#include "devices/KolviCamera2.h"

namespace {

using camtest::SimTest;
using camtest::statsOf;
using camtest::useCameras;
using Clock = std::chrono::steady_clock;

// Drives the camera object directly against the simulated SDK in this process. Besides its return
// codes, the tests check what reached the SDK, read back through KolviGetControlValue,
// KolviGetStartPos and the exposure status of camera kId. Each test chooses the simulated cameras
// with useCameras before open, and the fixture closes the camera before SimTest's own tear-down.
// Worked values run through the tests: exposure limited to 32 microseconds to 2000 s, gain to 600,
// white balance to 1..99, and windows divided by binning, lowered to a width that is a multiple of
// 8 and an even height. Threaded tests check that stops and settings reach a running exposure and
// that frames stay consistent.
constexpr int kId = 0;

// Reads a control's current value straight from the SDK and fails the test if the read fails; the
// auto flag is read and ignored.
int64_t control(int number) {
    int64_t v = 0;
    int32_t isAuto = 0;
    EXPECT_EQ(KolviGetControlValue(kId, number, &v, &isAuto), 0) << "control " << number;
    return v;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps one camera object per test; openWith closes it first, so a test can reopen it on a new
// configuration.
class KolviTest : public SimTest {
  protected:
    // A camera object opened on the configured cameras.
    void openWith(const std::string& config) {
        cam_.close();
        useCameras(config);
        ASSERT_EQ(cam_.open(), 0);
    }
    // Opened, full frame at `bpp`, ready to expose.
    void readyWith(const std::string& config, int bpp, float seconds) {
        openWith(config);
        ASSERT_EQ(cam_.setBinning(1), 0);
        ASSERT_EQ(cam_.setBPP(bpp), 0);
        ASSERT_EQ(cam_.setExpTime(seconds), 0);
    }
    void TearDown() override {
        cam_.close();
        SimTest::TearDown();
    }
    Kolvi cam_;
};

// ---- class operations ------------------------------------------------------------------------

TEST_F(KolviTest, ScanListsEveryCamera) {
    // Two cameras separated by ';'. The second has no name and no cooler setting, yet scan reports
    // a cooler for it.
    useCameras("camera name=\"Kolvi A\" size=640x480 color=1 cooler=0; camera size=800x600");
    // A null server scans the local SDK.
    const std::vector<KolviDescription> list = Kolvi::scan(nullptr);
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].name, "Kolvi A");
    EXPECT_EQ(list[0].maxWidth, 640);
    EXPECT_EQ(list[0].maxHeight, 480);
    EXPECT_EQ(list[0].isColorCam, 1U);
    EXPECT_EQ(list[0].isCoolerCam, 0U);
    EXPECT_EQ(list[1].maxWidth, 800);
    EXPECT_NE(list[1].isCoolerCam, 0U);
    useCameras("none");
    EXPECT_TRUE(Kolvi::scan(nullptr).empty());
}

TEST(KolviClass, ErrorStringKnowsExactlyItsCodes) {
    // errorString knows exactly 2000 to 2007. Codes just outside that range, zero, negative codes
    // and other bands give null.
    const std::pair<int, const char*> known[] = {
        {2000, "Orvik/Kolvi: error"},
        {2001, "Orvik/Kolvi: invalid device"},
        {2002, "Orvik/Kolvi: device not found"},
        {2003, "Orvik/Kolvi: device open failed"},
        {2004, "Orvik/Kolvi: invalid mode"},
        {2005, "Orvik/Kolvi: setting ROI failed"},
        {2006, "Orvik/Kolvi: reading temperature sensor failed"},
        {2007, "Orvik/Kolvi: no data from camera"},
    };
    for (const auto& [code, text] : known) EXPECT_STREQ(Kolvi::errorString(code), text);
    for (const int code : {-2, -1, 0, 1000, 1999, 2008, 3000}) {
        EXPECT_EQ(Kolvi::errorString(code), nullptr) << code;
    }
}

TEST_F(KolviTest, CreationTracesAndStartsClosed) {
    ::testing::internal::CaptureStderr();
    // Construction traces initWithServer on stderr.
    Kolvi cam;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("-[Kolvi initWithServer:]("), std::string::npos) << err;
    EXPECT_EQ(cam.handle(), -1);
    EXPECT_FALSE(cam.isOpen());
    EXPECT_EQ(cam.device(), 0);
    // The default setpoint is 2 degrees, and a camera that has never been opened reports width 0.
    EXPECT_FLOAT_EQ(cam.setpoint(), 2.0F);
    EXPECT_EQ(cam.wmax(), 0);
    EXPECT_FALSE(cam.date().has_value());
    EXPECT_EQ(cam.orvikServer(), nullptr);
}

// ---- open --------------------------------------------------------------------------------------

TEST_F(KolviTest, OpenTakesTheCameraDescription) {
    useCameras("camera size=1024x768 color=1 bits=12 cooler=0");
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(cam_.open(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The trace is written before the handle is set, so it shows -1 although open returns with
    // handle 0.
    EXPECT_NE(err.find("-[Kolvi open](): device=0, handle=-1\n"), std::string::npos) << err;
    EXPECT_EQ(cam_.handle(), 0);
    EXPECT_EQ(cam_.wmax(), 1024);
    EXPECT_EQ(cam_.hmax(), 768);
    EXPECT_EQ(cam_.w(), 1024U);
    EXPECT_EQ(cam_.h(), 768U);
    EXPECT_TRUE(cam_.isColor());
    EXPECT_FALSE(cam_.hasCooler());
    EXPECT_EQ(cam_.bitDepth(), 12U);
    // open sets the bandwidth control to 100.
    EXPECT_EQ(control(KOLVI_BANDWIDTH), 100);
    EXPECT_EQ(cam_.open(), 0);  // already open
}

// A camera configuration and the code open must return for it.
struct OpenFailure {
    const char* config;
    int code;
};

class OpenFailureTest : public KolviTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, LeavesTheCameraClosed) {
    useCameras(GetParam().config);
    EXPECT_EQ(cam_.open(), GetParam().code);
    EXPECT_EQ(cam_.handle(), -1);
    EXPECT_EQ(cam_.wmax(), 0);
}

// With no camera or only id 1, nothing matches the object's device 0, which gives kErrNotFound; a
// camera that fails to open gives kErrOpenFailed.
INSTANTIATE_TEST_SUITE_P(Codes, OpenFailureTest,
                         ::testing::Values(OpenFailure{"none", Kolvi::kErrNotFound},
                                           OpenFailure{"camera id=1", Kolvi::kErrNotFound},
                                           OpenFailure{"camera fault=open",
                                                       Kolvi::kErrOpenFailed}));

TEST_F(KolviTest, OpenAppliesTheStoredSettings) {
    useCameras("camera size=640x480 color=1 cooler=1");
    // Stored while closed and sent by open: -7.4 rounds to -7, white balance 0 and 150 become 1
    // and 99, and 0.25 s becomes 250000 microseconds.
    cam_.setSetpoint(-7.4F);
    cam_.setWbred(0);
    cam_.setWblue(150);
    cam_.setExpTime(0.25F);
    cam_.setGain(123);
    cam_.setOffset(17);
    ASSERT_EQ(cam_.open(), 0);
    EXPECT_EQ(control(KOLVI_TARGET_TEMP), -7);
    EXPECT_EQ(control(KOLVI_COOLER_ON), 1);
    EXPECT_TRUE(cam_.cooler());
    EXPECT_EQ(control(KOLVI_EXPOSURE), 250000);
    EXPECT_EQ(control(KOLVI_GAIN), 123);
    EXPECT_EQ(control(KOLVI_OFFSET), 17);
    EXPECT_EQ(control(KOLVI_WB_RED), 1);
    EXPECT_EQ(control(KOLVI_WB_BLUE), 99);
}

TEST_F(KolviTest, AStoredSettingRefusedAtOpenStopsTheRestSilently) {
    // open still returns 0 when a stored setting is refused, but it sends none of the settings
    // after the refused one.
    useCameras("camera size=640x480 refuse=1");
    cam_.setGain(55);
    EXPECT_EQ(cam_.open(), 0);
    EXPECT_EQ(control(KOLVI_GAIN), 0);  // never sent after the exposure time was refused
}

TEST_F(KolviTest, CloseFreesTheBufferAndTraces) {
    readyWith("camera size=320x240", 16, 0.001F);
    ASSERT_EQ(cam_.expose(), 0);
    // 320*240 pixels at 2 bytes each = 153600 bytes.
    EXPECT_EQ(cam_.imageBytes(), 320U * 240U * 2U);
    ::testing::internal::CaptureStderr();
    cam_.close();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("-[Kolvi close]:"), std::string::npos);
    EXPECT_NE(err.find(": handle=0\n"), std::string::npos) << err;
    EXPECT_EQ(cam_.handle(), -1);
    EXPECT_EQ(cam_.imageBytes(), 0U);
    int64_t v = 0;
    EXPECT_NE(KolviGetControlValue(kId, KOLVI_GAIN, &v, nullptr), 0);  // closed in the SDK
}

// ---- settings ----------------------------------------------------------------------------------

TEST_F(KolviTest, SettingsWhileClosedAreStored) {
    useCameras("camera size=640x480 color=1");
    EXPECT_EQ(cam_.setGain(700), 0);
    // While closed, gain is capped at 600 and offset raised to 0, but exposure times are stored as
    // given, unlimited until they are sent.
    EXPECT_EQ(cam_.gain(), 600);
    EXPECT_EQ(cam_.setOffset(-3), 0);
    EXPECT_EQ(cam_.offset(), 0);
    EXPECT_EQ(cam_.setExpTime(5000.0F), 0);
    EXPECT_FLOAT_EQ(cam_.exptime(), 5000.0F);
    EXPECT_EQ(cam_.setExpTime(0.00001F), 0);
    EXPECT_FLOAT_EQ(cam_.exptime(), 0.00001F);
    // Before the first open the colour flag is unknown: nothing is stored.
    EXPECT_EQ(cam_.setWhiteBalanceRed(10, 20), 0);
    EXPECT_EQ(cam_.wbred(), 0);
    // The cooler is also unknown before the first open, so the setpoint stays at its default of 2.
    EXPECT_EQ(cam_.setTemp(-20.0F, true), 0);
    EXPECT_FLOAT_EQ(cam_.setpoint(), 2.0F);
    EXPECT_EQ(cam_.setFlipX(1, 1), 0);
}

TEST_F(KolviTest, ExposureTimeIsSentInLimitedMicroseconds) {
    openWith("camera size=640x480");
    // Seconds to microseconds: 0.00001 is raised to 32, 5000 is capped at 2000000000, and the
    // other times are multiplied by 1e6. exptime reads back the value that was sent.
    const std::pair<float, int64_t> cases[] = {
        {0.00001F, 32}, {5000.0F, 2000000000}, {0.125F, 125000}, {1.5F, 1500000}};
    for (const auto& [seconds, us] : cases) {
        EXPECT_EQ(cam_.setExpTime(seconds), 0);
        EXPECT_EQ(control(KOLVI_EXPOSURE), us) << seconds;
        EXPECT_FLOAT_EQ(cam_.exptime(), static_cast<float>(us * 1e-6)) << seconds;
    }
    // NaN falls to the 32-microsecond floor.
    EXPECT_EQ(cam_.setExpTime(std::nanf("")), 0);
    EXPECT_EQ(control(KOLVI_EXPOSURE), 32);
}

// A control for the configuration to refuse, and a call that sends it.
struct Refusal {
    int control;
    int (*call)(Kolvi&);
};

class RefusalTest : public KolviTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, ARefusedControlGives2000AndKeepsTheValue) {
    // refuse= takes a control number, so only that control fails. Each of the two controls setTemp
    // or setWhiteBalanceRed sends is enough to fail the call.
    openWith("camera size=640x480 color=1 refuse=" + std::to_string(GetParam().control));
    EXPECT_EQ(GetParam().call(cam_), Kolvi::kErrError);
}

INSTANTIATE_TEST_SUITE_P(
    Controls, RefusalTest,
    ::testing::Values(Refusal{KOLVI_GAIN, [](Kolvi& c) { return c.setGain(5); }},
                      Refusal{KOLVI_OFFSET, [](Kolvi& c) { return c.setOffset(5); }},
                      Refusal{KOLVI_EXPOSURE, [](Kolvi& c) { return c.setExpTime(1.0F); }},
                      Refusal{KOLVI_FLIP, [](Kolvi& c) { return c.setFlipX(1, 0); }},
                      Refusal{KOLVI_HARDWARE_BIN, [](Kolvi& c) { return c.setBinning(2); }},
                      Refusal{KOLVI_TARGET_TEMP, [](Kolvi& c) { return c.setTemp(0.0F, true); }},
                      Refusal{KOLVI_COOLER_ON, [](Kolvi& c) { return c.setTemp(0.0F, true); }},
                      Refusal{KOLVI_WB_RED, [](Kolvi& c) { return c.setWhiteBalanceRed(5, 6); }},
                      Refusal{KOLVI_WB_BLUE, [](Kolvi& c) { return c.setWhiteBalanceRed(5, 6); }}));

TEST_F(KolviTest, RefusedValuesStayStored) {
    // Both controls are refused, yet the values are still kept, with gain capped at 600.
    openWith("camera size=640x480 refuse=0,5");
    EXPECT_EQ(cam_.setGain(900), Kolvi::kErrError);
    EXPECT_EQ(cam_.gain(), 600);
    EXPECT_EQ(cam_.setOffset(44), Kolvi::kErrError);
    EXPECT_EQ(cam_.offset(), 44);
}

TEST_F(KolviTest, FlipIsSentAsBits) {
    openWith("camera size=640x480");
    for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
        EXPECT_EQ(cam_.setFlipX(x, y), 0);
        // Flip x is bit 0 and flip y is bit 1, so (1,1) sends 3.
        EXPECT_EQ(control(KOLVI_FLIP), x + 2 * y);
    }
}

// ---- geometry ----------------------------------------------------------------------------------

TEST_F(KolviTest, WindowAtBinningThree) {
    openWith("camera size=1936x1096");
    ASSERT_EQ(cam_.setBinning(3), 0);
    EXPECT_EQ(control(KOLVI_HARDWARE_BIN), 1);
    // Start 300/3 = 100 and 60/3 = 20. The size 1000/3 = 333 becomes 328 wide (a multiple of 8)
    // and 332 high (even).
    ASSERT_EQ(cam_.setWindowX(300, 60, 1000, 1000), 0);
    EXPECT_EQ(cam_.w(), 328U);
    EXPECT_EQ(cam_.h(), 332U);
    EXPECT_EQ(cam_.startX(), 100);
    EXPECT_EQ(cam_.startY(), 20);
    // A sub-window sets winMode.
    EXPECT_TRUE(cam_.winMode());
    int x = -1;
    int y = -1;
    // The SDK holds the start in binned pixels as well.
    ASSERT_EQ(KolviGetStartPos(kId, &x, &y), 0);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 20);
}

TEST_F(KolviTest, FullFrameReadsTheStartBack) {
    openWith("camera size=1936x1096");
    ASSERT_EQ(cam_.setBinning(3), 0);
    // At binning 3 the sensor is 1936/3 = 645 by 1096/3 = 365 binned pixels.
    ASSERT_EQ(cam_.setGeometry(false), 0);
    EXPECT_EQ(cam_.w(), 640U);  // 645 lowered to a multiple of 8
    EXPECT_EQ(cam_.h(), 364U);  // 365 lowered to even
    EXPECT_EQ(cam_.startX(), (645 - 640) / 2);
    EXPECT_EQ(cam_.startY(), 0);
}

TEST_F(KolviTest, WindowBeforeTheFirstOpenIsStoredUnlimited) {
    // Before the first open there is no sensor size, so nothing is limited.
    EXPECT_EQ(cam_.setWindowX(-50, 99999, 50000, 7), 0);
    EXPECT_EQ(cam_.winX(), -50);
    EXPECT_EQ(cam_.winY(), 99999);
    EXPECT_EQ(cam_.winW(), 50000);
    EXPECT_EQ(cam_.winH(), 7);
}

TEST_F(KolviTest, WindowIsLimitedToTheSensor) {
    openWith("camera size=1000x800");
    struct Case {
        int x, y, w, h;
        int ex, ey, ew, eh;
    };
    // Each row is the requested x, y, w, h and then the window expected on the 1000x800 sensor: a
    // 200x200 window at (900,700) is moved to (800,600), and negative or INT_MIN sizes become 0.
    const Case cases[] = {
        {900, 700, 200, 200, 800, 600, 200, 200},  // moved back inside
        {-10, -10, 100, 100, 0, 0, 100, 100},
        {5, 5, 2000, 2000, 0, 0, 1000, 800},  // larger than the sensor
        {10, 10, -5, -5, 10, 10, 0, 0},
        {INT_MIN, 5, INT_MIN, 100, 0, 5, 0, 100},  // no overflow on extreme input
    };
    for (const Case& c : cases) {
        cam_.setWindowX(c.x, c.y, c.w, c.h);
        EXPECT_EQ(cam_.winX(), c.ex);
        EXPECT_EQ(cam_.winY(), c.ey);
        EXPECT_EQ(cam_.winW(), c.ew);
        EXPECT_EQ(cam_.winH(), c.eh);
    }
    // A window that leaves nothing to read is refused by the device.
    EXPECT_EQ(cam_.setWindowX(0, 0, 4, 1), Kolvi::kErrError);
    EXPECT_EQ(cam_.w(), 0U);
    EXPECT_EQ(cam_.h(), 0U);
}

TEST_F(KolviTest, BinningBelowOneCountsAsOne) {
    openWith("camera size=640x480");
    for (const int bin : {0, -3}) {
        EXPECT_EQ(cam_.setBinning(bin), 0);
        // The stored bin keeps 0 or -3 while the size is computed as for binning 1.
        EXPECT_EQ(cam_.bin(), bin);
        EXPECT_EQ(cam_.w(), 640U);
        EXPECT_EQ(cam_.h(), 480U);
    }
}

TEST_F(KolviTest, GeometryTracesTheStartAndStopOfItsExposure) {
    openWith("camera size=640x480");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cam_.setGeometry(false), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // setGeometry starts and stops an exposure and prints each return value on stdout.
    EXPECT_NE(out.find("ret=0 (start)\nret=0 (stop)\n"), std::string::npos) << out;
}

class GeometryFaultTest : public KolviTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GeometryFaultTest, Gives2000) {
    // Each of the roi, startpos and stop faults makes every geometry-setting call give kErrError,
    // setBPP included.
    openWith(std::string("camera size=640x480 fault=") + GetParam());
    EXPECT_EQ(cam_.setWindowX(0, 0, 320, 240), Kolvi::kErrError);
    EXPECT_EQ(cam_.setGeometry(false), Kolvi::kErrError);
    EXPECT_EQ(cam_.setBPP(16), Kolvi::kErrError);
}

INSTANTIATE_TEST_SUITE_P(Faults, GeometryFaultTest, ::testing::Values("roi", "startpos", "stop"));

TEST_F(KolviTest, BitsPerPixelChooseTheImageType) {
    openWith("camera size=640x480 color=1");
    // 8 bits per pixel is 1 byte and 24 is 3 bytes: 307200 and 921600 bytes.
    const std::pair<int, size_t> cases[] = {{8, size_t{640} * 480}, {24, size_t{640} * 480 * 3}};
    for (const auto& [bpp, bytes] : cases) {
        ASSERT_EQ(cam_.setBPP(bpp), 0);
        ASSERT_EQ(cam_.setExpTime(0.001F), 0);
        ASSERT_EQ(cam_.expose(), 0) << bpp;
        // The camera delivered as many bytes as the region has at that type.
        std::vector<unsigned char> probe(bytes - 1);
        // A raw SDK exposure after the camera's own, used only to probe how much data the SDK
        // delivers at this setting.
        ASSERT_EQ(KolviStartExposure(kId, 0), 0);
        int status = KOLVI_EXP_WORKING;
        // Polls up to 1000 times, 2 ms apart, for the exposure to finish.
        for (int i = 0; i < 1000 && status == KOLVI_EXP_WORKING; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            KolviGetExpStatus(kId, &status);
        }
        // A buffer one byte short is rejected, so the SDK needs the full size of the region.
        EXPECT_NE(KolviGetDataAfterExp(kId, probe.data(), static_cast<long>(probe.size())), 0);
        KolviStopExposure(kId);
    }
}

// ---- cooler, temperature, white balance --------------------------------------------------------

TEST_F(KolviTest, CoolerOffKeepsTheSetpointButSendsTheDegrees) {
    openWith("camera size=640x480 cooler=1");
    ASSERT_EQ(cam_.setTemp(-5.4F, true), 0);
    EXPECT_FLOAT_EQ(cam_.setpoint(), -5.4F);
    EXPECT_EQ(control(KOLVI_TARGET_TEMP), -5);
    EXPECT_EQ(control(KOLVI_COOLER_ON), 1);
    // Cooler off: 3.6 is sent rounded to 4, but the stored setpoint stays at -5.4.
    ASSERT_EQ(cam_.setTemp(3.6F, false), 0);
    EXPECT_FLOAT_EQ(cam_.setpoint(), -5.4F);
    EXPECT_EQ(control(KOLVI_TARGET_TEMP), 4);
    EXPECT_EQ(control(KOLVI_COOLER_ON), 0);
    EXPECT_FALSE(cam_.cooler());
}

TEST_F(KolviTest, ARefusedTargetSkipsTheSwitch) {
    // Control 16 is refused here, and setTemp returns before it switches the cooler.
    openWith("camera size=640x480 refuse=16");
    EXPECT_EQ(cam_.setTemp(-10.0F, true), Kolvi::kErrError);
    EXPECT_EQ(control(KOLVI_COOLER_ON), 0);
}

TEST_F(KolviTest, NoCoolerMeansNothingToDo) {
    openWith("camera size=640x480 cooler=0");
    // Without a cooler setTemp returns 0 and stores nothing.
    EXPECT_EQ(cam_.setTemp(-10.0F, true), 0);
    EXPECT_FALSE(cam_.cooler());
    EXPECT_FLOAT_EQ(cam_.setpoint(), 2.0F);
}

TEST_F(KolviTest, UpdateTempReadsTemperatureAndPower) {
    useCameras("camera size=640x480 ambient=10");
    // A setpoint 30 degrees under the 10-degree ambient, for which the test expects the cooler at
    // full power.
    cam_.setSetpoint(-20.0F);
    ASSERT_EQ(cam_.open(), 0);
    ASSERT_EQ(cam_.updateTemp(), 0);
    EXPECT_NEAR(cam_.temperature(), 13.0F, 1.0F);
    EXPECT_FLOAT_EQ(cam_.percent(), 100.0F);
}

struct TempCase {
    const char* config;
    int code;
};

class TempFaultTest : public KolviTest, public ::testing::WithParamInterface<TempCase> {};

TEST_P(TempFaultTest, LastReadDecides) {
    openWith(GetParam().config);
    EXPECT_EQ(cam_.updateTemp(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, TempFaultTest,
    ::testing::Values(TempCase{"camera size=640x480 cooler=0 fault=temperature",
                               Kolvi::kErrTemperature},
                      // The good cooler read hides the failed temperature read.
                      TempCase{"camera size=640x480 cooler=1 fault=temperature", 0},
                      TempCase{"camera size=640x480 cooler=0", 0}));

TEST_F(KolviTest, ClosedCameraNeedsNoTemperature) {
    // A closed camera makes no read and returns 0.
    EXPECT_EQ(cam_.updateTemp(), 0);
}

TEST_F(KolviTest, WhiteBalanceIsLimitedAndSentOnColourCameras) {
    openWith("camera size=640x480 color=1");
    // 0 and 150 are limited to 1 and 99 before they are sent.
    EXPECT_EQ(cam_.setWhiteBalanceRed(0, 150), 0);
    EXPECT_EQ(cam_.wbred(), 1);
    EXPECT_EQ(cam_.wblue(), 99);
    EXPECT_EQ(control(KOLVI_WB_RED), 1);
    EXPECT_EQ(control(KOLVI_WB_BLUE), 99);

    // The red control is refused and blue comes after it, so blue keeps its earlier value.
    openWith("camera size=640x480 color=1 refuse=3");
    const int64_t blueBefore = control(KOLVI_WB_BLUE);
    EXPECT_EQ(cam_.setWhiteBalanceRed(40, 41), Kolvi::kErrError);
    EXPECT_EQ(control(KOLVI_WB_BLUE), blueBefore);
}

TEST_F(KolviTest, WhiteBalanceOnAMonochromeCameraStoresNothing) {
    openWith("camera size=640x480 color=0");
    cam_.setWbred(52);
    // On a monochrome camera the call returns 0, and wbred keeps 52.
    EXPECT_EQ(cam_.setWhiteBalanceRed(10, 20), 0);
    EXPECT_EQ(cam_.wbred(), 52);
}

// ---- exposures
// -----------------------------------------------------------------------------------

TEST_F(KolviTest, ExposureFillsTheBuffer) {
    readyWith("camera size=640x480 stars=2000", 16, 0.1F);
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    ASSERT_EQ(cam_.expose(), 0);
    const double took = secondsSince(start);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("-[Kolvi expose]:"), std::string::npos);
    // expose traces the exposure time on stderr.
    EXPECT_NE(err.find(": exptime=0.100000\n"), std::string::npos) << err;
    // It takes at least the 0.1 s exposure.
    EXPECT_GE(took, 0.1);
    EXPECT_LT(took, 2.0);  // returns long before the time-out
    const camtest::Stats s = statsOf(cam_.imageData(), size_t{640} * 480);
    EXPECT_GT(s.median, 0.0);
    EXPECT_GT(s.max, s.median * 2);  // stars
}

TEST_F(KolviTest, TwelveBitSamplesAreShiftedDown) {
    readyWith("camera size=640x480 bits=12 stars=3000", 16, 0.5F);
    // Gain 300 saturates the stars.
    cam_.setGain(300);
    ASSERT_EQ(cam_.expose(), 0);
    const camtest::Stats s = statsOf(cam_.imageData(), size_t{640} * 480);
    EXPECT_EQ(s.max, 4095U);  // saturated stars, shifted from 0xFFF0
    bool lowBits = false;
    // Some sample has its low 4 bits set, so the data were shifted down rather than masked.
    for (size_t i = 0; i < size_t{640} * 480; ++i)
        lowBits = lowBits || (cam_.imageData()[i] & 0xF) != 0;
    EXPECT_TRUE(lowBits);
}

TEST_F(KolviTest, SixteenBitSamplesAreUntouched) {
    readyWith("camera size=640x480 bits=16 stars=3000", 16, 0.5F);
    cam_.setGain(300);
    ASSERT_EQ(cam_.expose(), 0);
    // 16-bit data keep their full range up to 65535.
    EXPECT_EQ(statsOf(cam_.imageData(), size_t{640} * 480).max, 65535U);
}

// Mean of byte `k` of each 3-byte pixel.
double channelMean(const uint8_t* p, size_t pixels, int k) {
    // Every third byte, starting at byte k.
    return statsOf(p + k, pixels, 3).mean;
}

TEST_F(KolviTest, ColourExposureComesRedGreenBlueAndVideoBlueGreenRed) {
    // Stored before open and applied by it.
    cam_.setWbred(52);  // neutral for this sensor
    cam_.setWblue(95);
    readyWith("camera size=640x480 color=1 stars=0 sky=2000", 24, 0.5F);
    cam_.setGain(100);
    ASSERT_EQ(cam_.expose(), 0);
    // The orange sky: red outshines blue, so the swap put red first.
    EXPECT_GT(channelMean(cam_.videoData(), size_t{640} * 480, 0),
              channelMean(cam_.videoData(), size_t{640} * 480, 2));

    ASSERT_EQ(cam_.startVideo(), 0);
    ASSERT_EQ(cam_.getVideo(2.5F), 0);
    EXPECT_LT(channelMean(cam_.videoData(), size_t{640} * 480, 0),
              channelMean(cam_.videoData(), size_t{640} * 480, 2));
    EXPECT_EQ(cam_.stopVideo(), 0);
}

struct ExposeFailure {
    const char* config;
    int code;
};

class ExposeFailureTest : public KolviTest, public ::testing::WithParamInterface<ExposeFailure> {};

TEST_P(ExposeFailureTest, ReturnsItsCode) {
    readyWith(GetParam().config, 16, 0.1F);
    EXPECT_EQ(cam_.expose(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ExposeFailureTest,
    ::testing::Values(ExposeFailure{"camera size=320x240 fault=exposure", Kolvi::kExposeFailed},
                      // Never finishes: given up after the exposure time plus 2 s.
                      ExposeFailure{"camera size=320x240 fault=stuck", Kolvi::kExposeFailed},
                      ExposeFailure{"camera size=320x240 fault=read", Kolvi::kErrNoData}));

// A closed camera gives kExposeFailed.
TEST_F(KolviTest, ExposureOnAClosedCameraFails) {
    EXPECT_EQ(cam_.expose(), Kolvi::kExposeFailed);
}

TEST_F(KolviTest, SettingsAreServedWhileAnExposureRuns) {
    // A 1.5 s exposure, long enough for the calls below to return before it ends.
    readyWith("camera size=320x240", 16, 1.5F);
    std::atomic<bool> done{false};
    int rc = -99;
    std::thread exposure([&] {
        rc = cam_.expose();
        done = true;
    });
    // Wait until the exposure has started in the SDK, then talk to the camera.
    int status = KOLVI_EXP_IDLE;
    // Up to 1000 polls, 2 ms apart, for the SDK to report a running exposure.
    for (int i = 0; i < 1000 && status != KOLVI_EXP_WORKING; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        KolviGetExpStatus(kId, &status);
    }
    ASSERT_EQ(status, KOLVI_EXP_WORKING);
    EXPECT_EQ(cam_.updateTemp(), 0);
    EXPECT_EQ(cam_.setGain(42), 0);
    EXPECT_FALSE(done.load());  // served between polls, not after the exposure
    exposure.join();
    EXPECT_EQ(rc, 0);
}

// Waits until the SDK reports an exposure in progress.
bool exposureRuns() {
    // Gives up after about 1000 polls of 2 ms.
    int status = KOLVI_EXP_IDLE;
    for (int i = 0; i < 1000 && status != KOLVI_EXP_WORKING; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        KolviGetExpStatus(kId, &status);
    }
    return status == KOLVI_EXP_WORKING;
}

TEST_F(KolviTest, StopEndsALongExposureAtOnceWithoutAFrame) {
    readyWith("camera size=320x240", 16, 0.001F);
    // A first short exposure leaves a frame, so the empty frame after the stop shows that the stop
    // cleared it.
    ASSERT_EQ(cam_.expose(), 0);
    ASSERT_FALSE(cam_.frame().empty());
    ASSERT_EQ(cam_.setExpTime(30.0F), 0);
    int rc = 0;
    std::thread exposure([&] { rc = cam_.expose(); });
    ASSERT_TRUE(exposureRuns());
    const auto stopped = Clock::now();
    EXPECT_EQ(cam_.stopExposure(), 0);
    exposure.join();
    EXPECT_LT(secondsSince(stopped), 1.0);  // not the 30 s exposure, nor a 0.35 s poll more
    EXPECT_EQ(rc, Kolvi::kExposeStopped);
    EXPECT_TRUE(cam_.frame().empty());
    int status = KOLVI_EXP_WORKING;
    ASSERT_EQ(KolviGetExpStatus(kId, &status), 0);
    EXPECT_NE(status, KOLVI_EXP_WORKING);  // the camera stopped too
    EXPECT_STRNE(Kolvi::kExposeStoppedText, "");
}

TEST_F(KolviTest, AStopWhileIdleLeavesTheNextExposureAlone) {
    readyWith("camera size=320x240", 16, 0.05F);
    // A stop while nothing runs returns 0 and does not cancel the next exposure.
    EXPECT_EQ(cam_.stopExposure(), 0);
    EXPECT_EQ(cam_.expose(), 0);
    EXPECT_FALSE(cam_.frame().empty());
    cam_.close();
    EXPECT_EQ(cam_.stopExposure(), 0);  // closed: nothing to stop
}

TEST_F(KolviTest, ARefusedStopIsReportedAndStillEndsTheWait) {
    openWith("camera size=320x240 fault=stop");
    ASSERT_EQ(cam_.setExpTime(30.0F), 0);
    // Refused at its closing stop: the region is set and its 30 s exposure keeps running.
    EXPECT_EQ(cam_.setBPP(16), Kolvi::kErrError);
    int rc = 0;
    std::atomic<bool> ended{false};
    std::thread exposure([&] {
        rc = cam_.expose();
        ended = true;
    });
    ASSERT_TRUE(exposureRuns());
    // The camera already reports the earlier exposure as running, so the thread may not have
    // begun its own wait yet: Stop is pressed until the wait ends, as an impatient user would.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Gives up after 10 s if the wait never ends.
    while (!ended && std::chrono::steady_clock::now() < giveUp) {
        // The fault refuses every stop with kErrError, yet the camera's wait still ends with
        // kExposeStopped.
        EXPECT_EQ(cam_.stopExposure(), Kolvi::kErrError);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    exposure.join();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(rc, Kolvi::kExposeStopped);
}

TEST_F(KolviTest, FramesStayConsistentWhileTheGeometryChangesFromAnotherThread) {
    readyWith("camera size=640x480 color=1 stars=50", 24, 0.001F);
    std::atomic<bool> done{false};
    std::thread interfaceThread([&] {
        // Binning, sub-window or full frame, and bits per pixel, as the controls change them.
        for (int i = 0; !done.load(); ++i) {
            // Binning cycles 1, 2, 3. Even steps set a window and odd steps the full frame; every
            // fourth step uses 8 bits and the rest 24. For example, i=2 sets binning 3, a 240x180
            // window at (16,8) and 24 bits.
            cam_.setBinning(1 + i % 3);
            if (i % 2 == 0) {
                cam_.setWindowX(8 * (i % 7), 4 * (i % 5), 160 + 40 * (i % 6), 120 + 30 * (i % 4));
            } else {
                cam_.setGeometry(false);
            }
            cam_.setBPP(i % 4 == 0 ? 8 : 24);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    int taken = 0;
    // Forty exposures of 1 ms while the other thread keeps changing the geometry.
    for (int n = 0; n < 40; ++n) {
        const int rc = cam_.expose();
        // A change during the exposure may end it; a frame that comes is as its record says.
        if (rc != 0) continue;
        ++taken;
        const Frame f = cam_.frame();
        ASSERT_FALSE(f.empty());
        ASSERT_TRUE(f.bpp == 8 || f.bpp == 24) << f.bpp;
        // Each frame's byte count matches its own w, h and bpp, fits in the buffer, and keeps a
        // width that is a multiple of 8 and an even height.
        EXPECT_EQ(f.bytes, size_t(f.w) * f.h * (f.bpp / 8));
        EXPECT_LE(f.bytes, cam_.imageBytes());
        EXPECT_EQ(f.w % 8, 0U);
        EXPECT_EQ(f.h % 2, 0U);
        // Every byte the record names is readable (AddressSanitizer watches this).
        EXPECT_LE(statsOf(f.data, f.bytes).max, 255U);
    }
    done = true;
    interfaceThread.join();
    EXPECT_GT(taken, 0);
}

// ---- video
// ---------------------------------------------------------------------------------------

TEST_F(KolviTest, VideoDeliversFramesAndARate) {
    readyWith("camera size=320x240", 16, 0.05F);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(cam_.startVideo(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("-[Kolvi startVideo]:"), std::string::npos) << err;
    // startVideo sets the frame date.
    ASSERT_TRUE(cam_.date().has_value());
    for (int i = 0; i < 20; ++i) {
        const Kolvi::Date before = *cam_.date();
        ASSERT_EQ(cam_.getVideo(2.05F), 0);
        ASSERT_TRUE(cam_.date().has_value());
        // Each frame's date is no earlier than the one before.
        EXPECT_GE(*cam_.date(), before);
    }
    // One frame per 50 ms exposure: the smoothed rate settles near 20 frames a second
    // (wide bounds: a loaded machine delays some frames and bunches others).
    EXPECT_GT(cam_.fps(), 6.0);
    EXPECT_LT(cam_.fps(), 60.0);
    EXPECT_GT(statsOf(cam_.imageData(), size_t{320} * 240).median, 0.0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cam_.stopVideo(), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("dropped frames= "), std::string::npos) << out;
    EXPECT_FALSE(cam_.date().has_value());
}

TEST_F(KolviTest, VideoOfATwelveBitCameraIsShifted) {
    readyWith("camera size=320x240 bits=12 stars=3000", 16, 0.2F);
    cam_.setGain(300);
    ASSERT_EQ(cam_.startVideo(), 0);
    // The 2.2 s wait is the 0.2 s exposure plus 2 s.
    ASSERT_EQ(cam_.getVideo(2.2F), 0);
    EXPECT_LE(statsOf(cam_.imageData(), size_t{320} * 240).max, 4095U);
    EXPECT_EQ(cam_.stopVideo(), 0);
}

TEST_F(KolviTest, NoFramesTimeOutWith2007AndVideoGoesOn) {
    readyWith("camera size=320x240 fault=novideo", 16, 0.01F);
    ASSERT_EQ(cam_.startVideo(), 0);
    // A time-out gives kErrNoData but leaves the date set, and the next getVideo waits again.
    EXPECT_EQ(cam_.getVideo(0.5F), Kolvi::kErrNoData);
    EXPECT_TRUE(cam_.date().has_value());
    EXPECT_EQ(cam_.getVideo(0.5F), Kolvi::kErrNoData);
    EXPECT_EQ(cam_.stopVideo(), 0);
}

TEST_F(KolviTest, VideoStartAndStopRefusals) {
    readyWith("camera size=320x240 fault=startvideo", 16, 0.01F);
    EXPECT_EQ(cam_.startVideo(), Kolvi::kErrError);
    // A refused start leaves no date.
    EXPECT_FALSE(cam_.date().has_value());

    readyWith("camera size=320x240 fault=stopvideo", 16, 0.01F);
    ASSERT_EQ(cam_.startVideo(), 0);
    EXPECT_EQ(cam_.stopVideo(), Kolvi::kErrError);
    // A refused stop still clears the date.
    EXPECT_FALSE(cam_.date().has_value());
}

TEST_F(KolviTest, StopVideoOnAClosedCameraPrintsNothing) {
    // A date set by hand on a closed camera: stopVideo clears it without printing a dropped-frame
    // count.
    cam_.setDate(std::chrono::system_clock::now());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cam_.stopVideo(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(cam_.date().has_value());
}

TEST_F(KolviTest, VideoSurvivesAGeometryThatGrows) {
    openWith("camera size=640x480");
    ASSERT_EQ(cam_.setBPP(16), 0);
    // A 160x120 window at 16 bits is 38400 bytes.
    ASSERT_EQ(cam_.setWindowX(0, 0, 160, 120), 0);
    ASSERT_EQ(cam_.setExpTime(0.01F), 0);
    ASSERT_EQ(cam_.startVideo(), 0);
    ASSERT_EQ(cam_.getVideo(2.0F), 0);
    // Another thread widens the region while the stream runs: frames must still fit.
    ASSERT_EQ(cam_.setGeometry(false), 0);
    ASSERT_EQ(cam_.getVideo(2.0F), 0);
    // The buffer has grown to at least the full 640*480*2 = 614400 bytes.
    EXPECT_GE(cam_.imageBytes(), 640U * 480U * 2U);
    EXPECT_EQ(cam_.stopVideo(), 0);
}

}  // namespace
