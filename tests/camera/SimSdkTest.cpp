// The simulated camera SDK on its own: configuration, record layout, controls, region
// rules, the images it makes, exposure and video timing, faults.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include "SimEnv.h"
#include "devices/KolviCamera2.h"

namespace {

using camtest::SimTest;
using camtest::statsOf;
using camtest::useCameras;
using Clock = std::chrono::steady_clock;

// Index and id of the camera every SdkTest works on; the first camera of each configuration passed
// to openWith sets no id=, so it reports id 0 as well as sitting at index 0.
constexpr int kId = 0;
// Upper bound on every status-polling loop, so a camera that never leaves KOLVI_EXP_WORKING fails
// the test after ten seconds instead of hanging the run.
constexpr double kStatusLimit = 10.0;  // seconds any exposure of these tests may take

// Opens camera 0 of the configuration and sets a full-width region.
class SdkTest : public SimTest {
  protected:
    // May be called several times in one test; each later call replaces KOLVI_SIM and reopens
    // camera 0 without closing it first, and TearDown closes it once at the end. An ASSERT failing
    // here returns only from this helper, not from the calling test.
    void openWith(const std::string& config) {
        useCameras(config);
        // The count call is what makes the SDK read KOLVI_SIM, so it has to come before the
        // property lookup and the open, or they would see the previous configuration.
        ASSERT_GE(KolviGetNumOfConnectedCameras(), 1);
        ASSERT_EQ(KolviGetCameraProperty(&info_, 0), 0);
        ASSERT_EQ(KolviOpenCamera(kId), 0);
        ASSERT_EQ(KolviInitCamera(kId), 0);
    }
    // Closes camera 0 before the base class removes KOLVI_SIM, so the close still runs under the
    // configuration the camera was opened with; its result is ignored because many tests never
    // open a camera.
    void TearDown() override {
        KolviCloseCamera(kId);
        SimTest::TearDown();
    }
    // One exposure of `us` microseconds into `out`; returns the final status.
    int exposeInto(int64_t us, std::vector<unsigned char>* out) {
        // The exposure time is set as a control before the start, because the camera latches its
        // settings when the exposure begins.
        EXPECT_EQ(KolviSetControlValue(kId, KOLVI_EXPOSURE, us, 0), 0);
        EXPECT_EQ(KolviStartExposure(kId, 0), 0);
        // Starting at WORKING lets the loop run at least once, so the first poll comes after a 2
        // ms sleep.
        int status = KOLVI_EXP_WORKING;
        const auto start = Clock::now();
        // The loop ends on the first status other than WORKING or after kStatusLimit seconds; on
        // timeout the caller gets WORKING back.
        while (status == KOLVI_EXP_WORKING &&
               std::chrono::duration<double>(Clock::now() - start).count() < kStatusLimit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(KolviGetExpStatus(kId, &status), 0);
        }
        // Data is fetched only after success, so on failure `out` keeps its old contents; the
        // length passed is the whole buffer, so the caller must size it to exactly the region's
        // bytes.
        if (status == KOLVI_EXP_SUCCESS) {
            EXPECT_EQ(KolviGetDataAfterExp(kId, out->data(), static_cast<long>(out->size())), 0);
        }
        return status;
    }
    // Sets a RAW16 region of width x height binned pixels, exposes into width*height*2 bytes and
    // copies them into samples in host byte order; 320x240 gives 153600 bytes and 76800 samples.
    // Failures are only EXPECTs, so the test goes on with a zero-filled vector.
    std::vector<uint16_t> expose16(int width, int height, int bin, int64_t us) {
        EXPECT_EQ(KolviSetROIFormat(kId, width, height, bin, KOLVI_IMG_RAW16), 0);
        std::vector<unsigned char> bytes(static_cast<size_t>(width) * height * 2);
        EXPECT_EQ(exposeInto(us, &bytes), KOLVI_EXP_SUCCESS);
        std::vector<uint16_t> samples(static_cast<size_t>(width) * height);
        std::memcpy(samples.data(), bytes.data(), bytes.size());
        return samples;
    }
    // Zero-initialised record that KolviGetCameraProperty fills for the tests that read it.
    KolviCameraInfo info_{};
};

// ---- configuration -----------------------------------------------------------------------

TEST_F(SdkTest, DefaultIsOneCooledMonochrome16BitCamera) {
    ::unsetenv("KOLVI_SIM");
    // With KOLVI_SIM unset the SDK is expected to fall back to exactly one camera.
    ASSERT_EQ(KolviGetNumOfConnectedCameras(), 1);
    ASSERT_EQ(KolviGetCameraProperty(&info_, 0), 0);
    EXPECT_STRNE(info_.name, "");
    EXPECT_EQ(info_.cameraId, 0);
    EXPECT_GE(info_.maxWidth, 1280);
    EXPECT_GE(info_.maxHeight, 960);
    EXPECT_EQ(info_.isColorCam, 0);
    EXPECT_NE(info_.isCoolerCam, 0);
    EXPECT_EQ(info_.bitDepth, 16);
}

// One configuration string and the number of cameras it should produce.
struct ConfigCase {
    const char* config;
    int count;
};

// Inheriting SdkTest keeps its TearDown, so each parameter closes camera 0 and clears KOLVI_SIM
// before the next runs.
class ConfigTest : public SdkTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigTest, CountsTheConfiguredCameras) {
    useCameras(GetParam().config);
    EXPECT_EQ(KolviGetNumOfConnectedCameras(), GetParam().count);
}

// "none" gives zero cameras; the empty string and a comment-only string give the single default
// camera; both ';' and newlines separate cameras and '#' lines are skipped, so "camera\ncamera\n#
// comment\ncamera" counts 3.
INSTANTIATE_TEST_SUITE_P(Cameras, ConfigTest,
                         ::testing::Values(ConfigCase{"none", 0}, ConfigCase{"", 1},
                                           ConfigCase{"camera", 1},
                                           ConfigCase{"camera; camera color=1", 2},
                                           ConfigCase{"camera\ncamera\n# comment\ncamera", 3},
                                           ConfigCase{"  # only a comment", 1}));

// Covers a quoted name with spaces, size=WxH next to separate width= and height=, and id= changing
// cameraId; properties are still looked up by index (1), not by id (7), and indices 2 and -1 are
// refused.
TEST_F(SdkTest, DescribesEachConfiguredCamera) {
    useCameras(
        "camera name=\"Kolvi Test One\" size=640x480 color=1 bits=12 cooler=0;"
        "camera id=7 width=800 height=600");
    ASSERT_EQ(KolviGetNumOfConnectedCameras(), 2);
    ASSERT_EQ(KolviGetCameraProperty(&info_, 0), 0);
    EXPECT_STREQ(info_.name, "Kolvi Test One");
    EXPECT_EQ(info_.maxWidth, 640);
    EXPECT_EQ(info_.maxHeight, 480);
    EXPECT_EQ(info_.isColorCam, 1);
    EXPECT_EQ(info_.isCoolerCam, 0);
    EXPECT_EQ(info_.bitDepth, 12);
    ASSERT_EQ(KolviGetCameraProperty(&info_, 1), 0);
    EXPECT_EQ(info_.cameraId, 7);
    EXPECT_EQ(info_.maxWidth, 800);
    EXPECT_NE(KolviGetCameraProperty(&info_, 2), 0);
    EXPECT_NE(KolviGetCameraProperty(&info_, -1), 0);
}

// Checks the binary layout through raw bytes, so a change to how KolviCameraInfo is declared
// cannot hide a moved field.
TEST_F(SdkTest, RecordFieldsSitAtTheirOffsets) {
    useCameras("camera size=640x480 color=1 bits=12 cooler=1");
    ASSERT_EQ(KolviGetNumOfConnectedCameras(), 1);
    // Filled with 0xAB first so any byte the SDK leaves unwritten stays nonzero; that makes the
    // zero expected at offset 64 a real write.
    unsigned char raw[248];
    std::memset(raw, 0xAB, sizeof(raw));
    ASSERT_EQ(KolviGetCameraProperty(reinterpret_cast<KolviCameraInfo*>(raw), 0), 0);
    // Reads go through memcpy because the fields are read out of a plain byte array at arbitrary
    // offsets.
    const auto i32 = [&](size_t at) {
        int32_t v;
        std::memcpy(&v, raw + at, sizeof(v));
        return v;
    };
    const auto i64 = [&](size_t at) {
        int64_t v;
        std::memcpy(&v, raw + at, sizeof(v));
        return v;
    };
    // Each value traces the configuration: 0 at 64 for a first camera with no id=, 480 and 640 as
    // 64-bit values at 72 and 80 from size=640x480, the 32-bit 1s at 88 and 208 from color=1 and
    // cooler=1, and 12 at 224 from bits=12.
    EXPECT_EQ(i32(64), 0);
    EXPECT_EQ(i64(72), 480);
    EXPECT_EQ(i64(80), 640);
    EXPECT_EQ(i32(88), 1);
    EXPECT_EQ(i32(208), 1);
    EXPECT_EQ(i32(224), 12);
    // The name must be NUL-terminated within its first 64 bytes.
    EXPECT_NE(std::memchr(raw, '\0', 64), nullptr);
}

class GarbageTest : public SdkTest, public ::testing::WithParamInterface<const char*> {};

// A configuration that fails to parse is dropped as a whole: the SDK is expected to print a
// message naming KOLVI_SIM and report the 16-bit cooled default camera. The stderr capture has to
// bracket the count call because that is when parsing happens.
TEST_P(GarbageTest, GivesAMessageAndTheDefaultCamera) {
    useCameras(GetParam());
    ::testing::internal::CaptureStderr();
    const int count = KolviGetNumOfConnectedCameras();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 1);
    EXPECT_NE(err.find("KOLVI_SIM"), std::string::npos) << err;
    ASSERT_EQ(KolviGetCameraProperty(&info_, 0), 0);
    EXPECT_EQ(info_.bitDepth, 16);
    EXPECT_NE(info_.isCoolerCam, 0);
}

// The rejected inputs include an unknown keyword, non-numeric or refused values for known keys, an
// unknown fault name, an unclosed quote, an unknown key, "none" mixed with a camera, a repeated id
// and a value without a key.
INSTANTIATE_TEST_SUITE_P(Config, GarbageTest,
                         ::testing::Values("hello", "camera width=abc", "camera width=5",
                                           "camera bits=20", "camera fault=explode",
                                           "camera name=\"unclosed", "camera refuse=x",
                                           "camera frobnicate=1", "none; camera",
                                           "camera id=1; camera id=1", "camera =3",
                                           "\x01\x02\xff"));

// KOLVI_SIM may also name a file, which is read with the same comment and line rules; mkdtemp
// gives each run its own directory.
TEST_F(SdkTest, ReadsTheConfigurationFromAFile) {
    char dir[] = "/tmp/camera-sim-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/cameras.conf";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("# two cameras\ncamera size=320x240\ncamera size=640x480 color=1\n", f);
    std::fclose(f);
    useCameras(path);
    EXPECT_EQ(KolviGetNumOfConnectedCameras(), 2);
    ASSERT_EQ(KolviGetCameraProperty(&info_, 1), 0);
    EXPECT_EQ(info_.maxWidth, 640);
    std::remove(path.c_str());
    ::rmdir(dir);
}

// ---- controls and region -------------------------------------------------------------------

TEST_F(SdkTest, ControlsClampAndRefuseAsConfigured) {
    // Gain 900 is expected to be clamped to 600 and read back as not automatic; the later calls
    // expect a refusal for a refused control, a colour-only control on monochrome, a read-only
    // control and an unknown control number.
    openWith("camera size=640x480 refuse=5");
    int64_t v = 0;
    int32_t isAuto = 1;
    EXPECT_EQ(KolviSetControlValue(kId, KOLVI_GAIN, 900, 0), 0);
    EXPECT_EQ(KolviGetControlValue(kId, KOLVI_GAIN, &v, &isAuto), 0);
    EXPECT_EQ(v, 600);
    EXPECT_EQ(isAuto, 0);
    EXPECT_NE(KolviSetControlValue(kId, KOLVI_OFFSET, 10, 0), 0);      // refused
    EXPECT_NE(KolviSetControlValue(kId, KOLVI_WB_RED, 10, 0), 0);      // monochrome
    EXPECT_NE(KolviSetControlValue(kId, KOLVI_TEMPERATURE, 1, 0), 0);  // read only
    EXPECT_NE(KolviSetControlValue(kId, 42, 1, 0), 0);                 // unknown
    // The read-only temperature still reads back, within the open range (-500, 600).
    EXPECT_EQ(KolviGetControlValue(kId, KOLVI_TEMPERATURE, &v, &isAuto), 0);
    EXPECT_GT(v, -500);
    EXPECT_LT(v, 600);
}

// The count call loads the configuration, but camera 0 is never opened, so every control and
// exposure call must fail; index 3 does not exist, so opening it and starting video on it fail
// too.
TEST_F(SdkTest, CallsOnAClosedOrUnknownCameraFail) {
    useCameras("camera size=640x480");
    ASSERT_EQ(KolviGetNumOfConnectedCameras(), 1);
    int64_t v = 0;
    EXPECT_NE(KolviSetControlValue(kId, KOLVI_GAIN, 1, 0), 0);
    // Passing nullptr for the automatic flag is allowed; the cooler test below does the same on an
    // open camera and expects success.
    EXPECT_NE(KolviGetControlValue(kId, KOLVI_GAIN, &v, nullptr), 0);
    EXPECT_NE(KolviStartExposure(kId, 0), 0);
    EXPECT_NE(KolviOpenCamera(3), 0);
    EXPECT_NE(KolviStartVideoCapture(3), 0);
}

TEST_F(SdkTest, RegionRulesAndCentredStart) {
    openWith("camera size=1000x700");
    int x = -1;
    int y = -1;
    struct Region {
        int w, h, bin, type;
        bool ok;
    };
    // Width and height are counted in binned pixels: 496x350 at bin 2 covers 992x700 of the
    // 1000x700 sensor, while 504 at bin 2 needs 1008 and is refused. The width must be a multiple
    // of 8, the height even, the bin one of those offered and the type known and suited to a
    // monochrome camera.
    const Region cases[] = {
        {1000, 700, 1, KOLVI_IMG_RAW16, true},
        {496, 350, 2, KOLVI_IMG_RAW8, true},
        {1004, 700, 1, KOLVI_IMG_RAW16, false},  // width not a multiple of 8
        {1000, 699, 1, KOLVI_IMG_RAW16, false},  // odd height
        {504, 350, 2, KOLVI_IMG_RAW16, false},   // wider than the sensor
        {496, 350, 5, KOLVI_IMG_RAW16, false},   // binning not offered
        {496, 350, 0, KOLVI_IMG_RAW16, false},   // no binning
        {496, 350, 2, KOLVI_IMG_RGB24, false},   // colour type on a monochrome camera
        {496, 350, 2, 9, false},                 // unknown type
        {0, 350, 2, KOLVI_IMG_RAW16, false},
    };
    // Each case sets the region anew; the last accepted one is replaced by the region set just
    // below.
    for (const Region& r : cases) {
        EXPECT_EQ(KolviSetROIFormat(kId, r.w, r.h, r.bin, r.type) == 0, r.ok)
            << r.w << "x" << r.h << " bin " << r.bin << " type " << r.type;
    }
    // At bin 2 the sensor is 500x350 binned pixels, so the centred start of a 320x200 region is
    // ((500-320)/2, (350-200)/2) = (90, 75).
    ASSERT_EQ(KolviSetROIFormat(kId, 320, 200, 2, KOLVI_IMG_RAW16), 0);
    ASSERT_EQ(KolviGetStartPos(kId, &x, &y), 0);
    EXPECT_EQ(x, (500 - 320) / 2);
    EXPECT_EQ(y, (350 - 200) / 2);
    // The largest allowed start is (500-320, 350-200) = (180, 150); 181, 151 and -1 are each one
    // step outside.
    EXPECT_EQ(KolviSetStartPos(kId, 180, 150), 0);
    EXPECT_NE(KolviSetStartPos(kId, 181, 150), 0);
    EXPECT_NE(KolviSetStartPos(kId, 0, 151), 0);
    EXPECT_NE(KolviSetStartPos(kId, -1, 0), 0);
    // INT_MAX plus the region width would overflow an int, so the bound check must not wrap back
    // into range; the specific out-of-boundary code is required.
    EXPECT_EQ(KolviSetStartPos(kId, INT_MAX, 0), KOLVI_ERROR_OUT_OF_BOUNDARY);
    EXPECT_EQ(KolviSetStartPos(kId, 0, INT_MAX), KOLVI_ERROR_OUT_OF_BOUNDARY);
    // The refused calls must leave the last accepted start, (180, 150), in place.
    ASSERT_EQ(KolviGetStartPos(kId, &x, &y), 0);
    EXPECT_EQ(x, 180);
    EXPECT_EQ(y, 150);
}

// ---- images ----------------------------------------------------------------------------------

TEST_F(SdkTest, SixteenBitImageHasBiasSkyNoiseAndSaturatedStars) {
    // stars=3000 puts enough bright stars in the field for some to clip at 65535.
    openWith("camera size=640x480 bits=16 stars=3000");
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_OFFSET, 10, 0), 0);
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_GAIN, 300, 0), 0);
    const std::vector<uint16_t> img = expose16(640, 480, 1, 500000);
    const camtest::Stats s = statsOf(img.data(), img.size());
    EXPECT_GT(s.median, 160.0);  // bias 10 x 16 plus sky
    EXPECT_LT(s.median, 2000.0);
    EXPECT_EQ(s.max, 65535U);     // the brightest stars saturate
    EXPECT_GT(s.mean, s.median);  // stars lift the mean
    // Same settings, second exposure: only the noise differs, so the two frames must not be equal.
    const std::vector<uint16_t> again = expose16(640, 480, 1, 500000);
    EXPECT_NE(img, again);  // noise differs from frame to frame
}

// bits=12 samples are shifted left by four, so their lowest four bits are zero and full scale
// reads 4095 << 4 = 0xFFF0.
TEST_F(SdkTest, TwelveBitSamplesSitInTheTopBits) {
    openWith("camera size=640x480 bits=12 stars=3000");
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_GAIN, 300, 0), 0);
    const std::vector<uint16_t> img = expose16(640, 480, 1, 500000);
    for (const uint16_t v : img) ASSERT_EQ(v & 0xF, 0) << v;
    EXPECT_EQ(statsOf(img.data(), img.size()).max, 0xFFF0U);
}

// dark=0 and stars=0 leave only bias and sky, so signal is the mean minus bias 8*16 = 128. Four
// times the exposure should give about four times the signal, and 2x2 binning sums four pixels for
// the same factor, each within 0.8.
TEST_F(SdkTest, LongerExposureAndBinningCollectMoreLight) {
    openWith("camera size=640x480 dark=0 stars=0 sky=2000");
    const double bias = 8 * 16;  // default offset 8, 16-bit
    const double short1 =
        statsOf(expose16(640, 480, 1, 100000).data(), size_t{640} * 480).mean - bias;
    const double long1 =
        statsOf(expose16(640, 480, 1, 400000).data(), size_t{640} * 480).mean - bias;
    const double bin2 =
        statsOf(expose16(320, 240, 2, 100000).data(), size_t{320} * 240).mean - bias;
    EXPECT_NEAR(long1 / short1, 4.0, 0.8);
    EXPECT_NEAR(bin2 / short1, 4.0, 0.8);
}

// The second openWith changes only the ambient temperature, so the ratio of the two signals above
// bias isolates the temperature effect; 2^5 = 32, a halving every 6 degrees, allowing 32 ± 8.
TEST_F(SdkTest, DarkCurrentFallsAsTheSensorCools) {
    // No light at all: what is left above the bias is dark current.
    openWith("camera size=256x256 sky=0 stars=0 dark=250 ambient=25 readnoise=0");
    const double warm = statsOf(expose16(256, 256, 1, 200000).data(), size_t{256} * 256).mean;
    openWith("camera size=256x256 sky=0 stars=0 dark=250 ambient=-5 readnoise=0");
    const double cold = statsOf(expose16(256, 256, 1, 200000).data(), size_t{256} * 256).mean;
    const double bias = 8 * 16;
    // 30 degrees colder: five halvings.
    EXPECT_NEAR((warm - bias) / (cold - bias), 32.0, 8.0);
}

// With sky, dark current and read noise all zero, stars are the only structure, so comparing the
// frames pixel by pixel tells the orientations apart.
TEST_F(SdkTest, FlipsMirrorTheImage) {
    openWith("camera size=320x240 stars=2000 sky=0 dark=0 readnoise=0");
    const int w = 320;
    const int h = 240;
    const auto plain = expose16(w, h, 1, 200000);
    // Flip value 3 is expected to mirror both axes, which equals a half turn: pixel (x, y) of the
    // flipped frame matches (w-1-x, h-1-y) of the plain one.
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_FLIP, 3, 0), 0);
    const auto flipped = expose16(w, h, 1, 200000);
    // The flipped frame matches the plain one turned half round, up to noise, and not
    // the plain one as it is.
    double mirrored = 0.0;
    double same = 0.0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double f = flipped[static_cast<size_t>(y) * w + x];
            mirrored += std::fabs(f - plain[static_cast<size_t>(h - 1 - y) * w + (w - 1 - x)]);
            same += std::fabs(f - plain[static_cast<size_t>(y) * w + x]);
        }
    }
    // The mirrored difference, made only of noise, must be under a third of the unmirrored
    // difference, which also includes misplaced stars.
    EXPECT_LT(mirrored * 3.0, same);
}

TEST_F(SdkTest, ColourIsBlueGreenRedAndEightBitTypesFit) {
    openWith("camera size=640x480 color=1 bits=12 sky=5000");
    // RGB24 takes three bytes per pixel, so the buffer is 640*480*3 bytes.
    ASSERT_EQ(KolviSetROIFormat(kId, 640, 480, 1, KOLVI_IMG_RGB24), 0);
    std::vector<unsigned char> rgb(size_t{640} * 480 * 3);
    ASSERT_EQ(exposeInto(500000, &rgb), KOLVI_EXP_SUCCESS);
    // The sky glows orange: the third byte of each pixel (red) outshines the first (blue).
    const double blue = statsOf(rgb.data(), size_t{640} * 480, 3).median;
    const double red = statsOf(rgb.data() + 2, size_t{640} * 480, 3).median;
    EXPECT_GT(red, blue);
    // Both 8-bit types use one byte per pixel, so a buffer one byte short of 640*480 must be
    // refused after a successful exposure.
    for (const int type : {KOLVI_IMG_Y8, KOLVI_IMG_RAW8}) {
        ASSERT_EQ(KolviSetROIFormat(kId, 640, 480, 1, type), 0);
        std::vector<unsigned char> small(size_t{640} * 480 - 1);
        ASSERT_EQ(KolviSetControlValue(kId, KOLVI_EXPOSURE, 1000, 0), 0);
        EXPECT_EQ(KolviStartExposure(kId, 0), 0);
        int status = KOLVI_EXP_WORKING;
        // Polls at most 2000 times at 2 ms, about four seconds, before the success ASSERT fails.
        for (int i = 0; i < 2000 && status == KOLVI_EXP_WORKING; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            KolviGetExpStatus(kId, &status);
        }
        ASSERT_EQ(status, KOLVI_EXP_SUCCESS);
        EXPECT_NE(KolviGetDataAfterExp(kId, small.data(), static_cast<long>(small.size())), 0);
    }
}

// ---- exposure timing and faults --------------------------------------------------------------

TEST_F(SdkTest, ExposureReportsWorkingThenReady) {
    // Walks one exposure through its states: start, refused second start, WORKING, refused early
    // read, SUCCESS, then the reads.
    openWith("camera size=320x240");
    ASSERT_EQ(KolviSetROIFormat(kId, 320, 240, 1, KOLVI_IMG_RAW16), 0);
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_EXPOSURE, 300000, 0), 0);
    std::vector<unsigned char> buf(size_t{320} * 240 * 2);
    const auto start = Clock::now();
    ASSERT_EQ(KolviStartExposure(kId, 0), 0);
    EXPECT_NE(KolviStartExposure(kId, 0), 0);  // one at a time
    int status = 0;
    ASSERT_EQ(KolviGetExpStatus(kId, &status), 0);
    EXPECT_EQ(status, KOLVI_EXP_WORKING);
    EXPECT_NE(KolviGetDataAfterExp(kId, buf.data(), static_cast<long>(buf.size())), 0);
    while (status == KOLVI_EXP_WORKING &&
           std::chrono::duration<double>(Clock::now() - start).count() < kStatusLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        KolviGetExpStatus(kId, &status);
    }
    EXPECT_EQ(status, KOLVI_EXP_SUCCESS);
    // The exposure takes at least its 0.3 s, counted from just before the start call.
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 0.3);
    // A short buffer is refused without using up the frame, since the full-size read after it
    // succeeds; once read, the frame is gone and a second read fails.
    EXPECT_NE(KolviGetDataAfterExp(kId, buf.data(), static_cast<long>(buf.size() - 1)), 0);
    EXPECT_EQ(KolviGetDataAfterExp(kId, buf.data(), static_cast<long>(buf.size())), 0);
    EXPECT_NE(KolviGetDataAfterExp(kId, buf.data(), static_cast<long>(buf.size())), 0);
}

// The picture is made while the camera exposes: what is set during the exposure belongs to
// the next one, as with a sensor that latches its settings when the exposure starts.
TEST_F(SdkTest, SettingsChangedDuringAnExposureApplyToTheNext) {
    // With stars, dark current and read noise off, the median is bias plus a flat sky, so the two
    // offsets can be told apart.
    openWith("camera size=320x240 stars=0 dark=0 readnoise=0 sky=100");
    ASSERT_EQ(KolviSetROIFormat(kId, 320, 240, 1, KOLVI_IMG_RAW16), 0);
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_OFFSET, 10, 0), 0);
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_EXPOSURE, 200000, 0), 0);
    std::vector<unsigned char> bytes(size_t{320} * 240 * 2);
    ASSERT_EQ(KolviStartExposure(kId, 0), 0);
    // Changed after the start, so it must not affect the frame already being made.
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_OFFSET, 90, 0), 0);
    int status = KOLVI_EXP_WORKING;
    const auto start = Clock::now();
    while (status == KOLVI_EXP_WORKING &&
           std::chrono::duration<double>(Clock::now() - start).count() < kStatusLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        KolviGetExpStatus(kId, &status);
    }
    ASSERT_EQ(status, KOLVI_EXP_SUCCESS);
    ASSERT_EQ(KolviGetDataAfterExp(kId, bytes.data(), static_cast<long>(bytes.size())), 0);
    std::vector<uint16_t> first(size_t{320} * 240);
    std::memcpy(first.data(), bytes.data(), bytes.size());
    // This exposure is the first to use offset 90 (bias 1440), and gives the sky level to compare
    // with.
    const std::vector<uint16_t> next = expose16(320, 240, 1, 200000);
    const double bias10 = 10 * 16;
    const double bias90 = 90 * 16;
    const double sky = statsOf(next.data(), next.size()).median - bias90;
    // If the next frame's median is 1540, sky is 100 and the first frame's median must be 260 ±
    // 22.
    EXPECT_NEAR(statsOf(first.data(), first.size()).median - bias10, sky, 0.2 * sky + 2);
}

// An exposure stopped early leaves the camera ready for video and for the next exposure.
TEST_F(SdkTest, StoppedExposureLeavesTheCameraReady) {
    // The exposure is five seconds long, so it is still running when stopped. No region is set, so
    // the video frame buffer below assumes the default region is the full sensor in 16 bits.
    openWith("camera size=1936x1096");
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_EXPOSURE, 5000000, 0), 0);
    ASSERT_EQ(KolviStartExposure(kId, 0), 0);
    ASSERT_EQ(KolviStopExposure(kId), 0);
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_EXPOSURE, 1000, 0), 0);
    ASSERT_EQ(KolviStartVideoCapture(kId), 0);
    std::vector<unsigned char> frame(size_t{1936} * 1096 * 2);
    // A 2000 ms timeout is ample for 1 ms frames once the stopped exposure has released the
    // camera.
    EXPECT_EQ(KolviGetVideoData(kId, frame.data(), static_cast<long>(frame.size()), 2000), 0);
    ASSERT_EQ(KolviStopVideoCapture(kId), 0);
    EXPECT_EQ(expose16(1936, 1096, 1, 1000).size(), size_t{1936} * 1096);
}

// Each fault is checked on a fresh configuration, so the failed open in the first part does not
// block the later openWith calls.
TEST_F(SdkTest, FaultsOfOpenExposureAndStop) {
    useCameras("camera fault=open");
    ASSERT_EQ(KolviGetNumOfConnectedCameras(), 1);
    EXPECT_NE(KolviOpenCamera(kId), 0);

    // fault=exposure lets the exposure start but end in KOLVI_EXP_FAILED, so exposeInto fetches no
    // data.
    openWith("camera size=320x240 fault=exposure");
    std::vector<unsigned char> buf(size_t{320} * 240 * 2);
    ASSERT_EQ(KolviSetROIFormat(kId, 320, 240, 1, KOLVI_IMG_RAW16), 0);
    EXPECT_EQ(exposeInto(1000, &buf), KOLVI_EXP_FAILED);

    // Comma-separated faults combine: the 1 ms exposure stays WORKING well past its time, and
    // stopping it fails.
    openWith("camera size=320x240 fault=stuck,stop");
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_EXPOSURE, 1000, 0), 0);
    ASSERT_EQ(KolviStartExposure(kId, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int status = 0;
    ASSERT_EQ(KolviGetExpStatus(kId, &status), 0);
    EXPECT_EQ(status, KOLVI_EXP_WORKING);
    EXPECT_NE(KolviStopExposure(kId), 0);
}

// ---- video -------------------------------------------------------------------------------------

TEST_F(SdkTest, VideoDeliversFramesAndCountsTheDropped) {
    openWith("camera size=320x240");
    ASSERT_EQ(KolviSetROIFormat(kId, 320, 240, 1, KOLVI_IMG_RAW16), 0);
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_EXPOSURE, 10000, 0), 0);
    std::vector<unsigned char> buf(size_t{320} * 240 * 2);
    // Reading video before capture starts must fail, not wait out the 100 ms.
    EXPECT_NE(KolviGetVideoData(kId, buf.data(), static_cast<long>(buf.size()), 100), 0);
    ASSERT_EQ(KolviStartVideoCapture(kId), 0);
    EXPECT_NE(KolviStartExposure(kId, 0), 0);  // no exposure while streaming
    // Five reads with one-second timeouts show frames keep arriving at a 10 ms exposure.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(KolviGetVideoData(kId, buf.data(), static_cast<long>(buf.size()), 1000), 0);
    }
    int dropped = -1;
    ASSERT_EQ(KolviGetDroppedFrames(kId, &dropped), 0);
    const int before = dropped;
    // A reader slower than the camera loses frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(KolviGetVideoData(kId, buf.data(), static_cast<long>(buf.size()), 1000), 0);
    ASSERT_EQ(KolviGetDroppedFrames(kId, &dropped), 0);
    EXPECT_GT(dropped, before);
    // A buffer two bytes short of the frame is refused, and after the stop reads fail.
    EXPECT_NE(KolviGetVideoData(kId, buf.data(), static_cast<long>(buf.size() - 2), 1000), 0);
    ASSERT_EQ(KolviStopVideoCapture(kId), 0);
    EXPECT_NE(KolviGetVideoData(kId, buf.data(), static_cast<long>(buf.size()), 100), 0);
}

// Video frames are made ahead of the reader: a setting changed between two reads must
// still show in the very next frame, and a smaller region must not get a stale frame.
TEST_F(SdkTest, VideoFrameAfterASettingChangeHasTheNewSetting) {
    // The median is bias plus a flat sky, so an offset step shows directly in it.
    openWith("camera size=320x240 stars=0 dark=0 readnoise=0 sky=100");
    ASSERT_EQ(KolviSetROIFormat(kId, 320, 240, 1, KOLVI_IMG_RAW16), 0);
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_EXPOSURE, 5000, 0), 0);
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_OFFSET, 10, 0), 0);
    ASSERT_EQ(KolviStartVideoCapture(kId), 0);
    std::vector<uint16_t> frame(size_t{320} * 240);
    const auto bytes = static_cast<long>(frame.size() * 2);
    auto* data = reinterpret_cast<unsigned char*>(frame.data());
    ASSERT_EQ(KolviGetVideoData(kId, data, bytes, 1000), 0);
    const double low = statsOf(frame.data(), frame.size()).median;
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_OFFSET, 90, 0), 0);
    ASSERT_EQ(KolviGetVideoData(kId, data, bytes, 1000), 0);
    // Offset 10 to 90 is 80 * 16 = 1280 more bias, expected within 40 in the very next frame.
    EXPECT_NEAR(statsOf(frame.data(), frame.size()).median - low, 80 * 16, 40);
    // 160x120 is a quarter of the samples, so the read asks for bytes/4; zeroing the buffer first
    // shows whether anything was written past the smaller frame.
    ASSERT_EQ(KolviSetROIFormat(kId, 160, 120, 1, KOLVI_IMG_RAW16), 0);
    std::fill(frame.begin(), frame.end(), uint16_t{0});
    ASSERT_EQ(KolviGetVideoData(kId, data, bytes / 4, 1000), 0);
    // With offset 90 the bias alone is 1440, above 1280, so a median above it shows the new frame
    // has the new offset.
    EXPECT_GT(statsOf(frame.data(), frame.size() / 4).median, 80.0 * 16);
    EXPECT_EQ(frame[frame.size() / 4], 0);  // nothing beyond the smaller frame
    ASSERT_EQ(KolviStopVideoCapture(kId), 0);
}

TEST_F(SdkTest, VideoWithoutFramesTimesOutAndStopWakesAWaiter) {
    // fault=novideo starts capture but never delivers a frame.
    openWith("camera size=320x240 fault=novideo");
    ASSERT_EQ(KolviSetROIFormat(kId, 320, 240, 1, KOLVI_IMG_RAW16), 0);
    std::vector<unsigned char> buf(size_t{320} * 240 * 2);
    ASSERT_EQ(KolviStartVideoCapture(kId), 0);
    EXPECT_EQ(KolviGetVideoData(kId, buf.data(), static_cast<long>(buf.size()), 50),
              KOLVI_ERROR_TIMEOUT);
    int rc = 0;
    // rc is written on the waiter thread and read only after join, which orders the two.
    std::thread waiter(
        [&] { rc = KolviGetVideoData(kId, buf.data(), static_cast<long>(buf.size()), 60000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(KolviStopVideoCapture(kId), 0);
    waiter.join();  // would take a minute if the stop did not wake it
    EXPECT_NE(rc, 0);
}

TEST_F(SdkTest, CoolerPullsTheSensorDownWithPower) {
    // At ambient 20 the temperature is expected near 230 ± 20 before the cooler runs.
    openWith("camera size=320x240 ambient=20");
    int64_t t0 = 0;
    int64_t power = 0;
    ASSERT_EQ(KolviGetControlValue(kId, KOLVI_TEMPERATURE, &t0, nullptr), 0);
    EXPECT_NEAR(static_cast<double>(t0), 230.0, 20.0);
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_TARGET_TEMP, -10, 0), 0);
    ASSERT_EQ(KolviSetControlValue(kId, KOLVI_COOLER_ON, 1, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t t1 = 0;
    ASSERT_EQ(KolviGetControlValue(kId, KOLVI_TEMPERATURE, &t1, nullptr), 0);
    ASSERT_EQ(KolviGetControlValue(kId, KOLVI_COOLER_POWER, &power, nullptr), 0);
    EXPECT_LT(t1, t0);
    // Far from the target after 300 ms, the cooler is expected at full power, 100.
    EXPECT_EQ(power, 100);

    // cooler=0: both setting the cooler and reading its power must fail.
    openWith("camera size=320x240 cooler=0");
    EXPECT_NE(KolviSetControlValue(kId, KOLVI_COOLER_ON, 1, 0), 0);
    EXPECT_NE(KolviGetControlValue(kId, KOLVI_COOLER_POWER, &power, nullptr), 0);
}

}  // namespace
