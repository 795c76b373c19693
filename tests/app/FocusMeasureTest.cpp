// The focus measure against the simulated camera's star field: its widths follow the seeing,
// agree with an independent Gaussian fit of the same saved file, and ignore what is not a
// star.
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestEnvironment.h"
#include "app/FocusMeasure.h"
#include "devices/Kolvi.h"
#include "fits/FITS.h"

namespace {

// Exposure time handed to the simulated camera through setExpTime for every exposure in this file.
constexpr float kExposure = 0.5F;
// Full scale of the 16-bit samples, passed to measureFocus as the top value; the box test also
// uses half of it as the line below which a pixel counts as not saturated.
constexpr unsigned kTop = 65535;

// Keeps a copy of the pixels together with a Frame whose data pointer is set to that copy, so the
// frame can still be measured and saved after the camera is closed.
struct Exposure {
    std::vector<uint16_t> samples;
    Frame frame;
};

// One 16-bit exposure of a simulated camera with the given seeing.
Exposure exposeWithSeeing(double fwhm) {
    // The simulated camera is configured through KOLVI_SIM; only fwhm changes between calls, while
    // size, star count and seed stay fixed.
    const std::string config =
        "camera size=1024x768 stars=3000 seed=5 fwhm=" + std::to_string(fwhm);
    setenv("KOLVI_SIM", config.c_str(), 1);
    Kolvi camera(nullptr);
    Exposure taken;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a failing step is recorded and the function still returns what it has.
    EXPECT_EQ(camera.open(), 0);
    EXPECT_EQ(camera.setBinning(1), 0);
    EXPECT_EQ(camera.setBPP(16), 0);
    EXPECT_EQ(camera.setExpTime(kExposure), 0);
    EXPECT_EQ(camera.expose(), 0);
    const Frame frame = camera.frame();
    // Copies pixels() samples out of the camera's frame; the data pointer is then moved onto this
    // copy, so nothing refers to the camera's buffer after close.
    taken.samples.assign(frame.samples(), frame.samples() + frame.pixels());
    taken.frame = frame;
    taken.frame.data = reinterpret_cast<uint8_t*>(taken.samples.data());
    camera.close();
    unsetenv("KOLVI_SIM");
    return taken;
}

// Writes a bare FITS file: the header is ended with nothing added, then the samples follow.
// Returns false if initWithBase gives null, open fails or close reports non-zero.
bool saveFits(const Exposure& e, const std::string& folder, const std::string& name) {
    const std::unique_ptr<FITS> fits = FITS::initWithBase("focus", e.frame.w, e.frame.h);
    if (!fits || !fits->open(name.c_str(), {folder})) return false;
    fits->endHeader();
    fits->writeData(e.samples.data());
    return fits->close(0) == 0;
}

}  // namespace

// Five exposures with seeing from 2 to 6. Each must measure more than 20 stars, and FWHM and HFR
// must rise strictly from one to the next; both start at 0, so the first exposure only needs
// positive widths. Each file is then checked by the external Gaussian fit.
TEST(FocusMeasure, FollowsTheSeeingAndAgreesWithAGaussianFitOfTheSavedFile) {
    TestEnvironment env;
    // Script path and top value first; the loop appends one pair of saved path and measured FWHM
    // per exposure.
    QStringList arguments{QStringLiteral(ASTRELLE_PSF_SCRIPT), QString::number(kTop)};
    double lastFwhm = 0;
    double lastHfr = 0;
    for (const double seeing : {2.0, 3.0, 4.0, 5.0, 6.0}) {
        const Exposure e = exposeWithSeeing(seeing);
        const FocusFigures f = measureFocus(e.frame, kTop);
        SCOPED_TRACE("seeing " + std::to_string(seeing));
        EXPECT_GT(f.measured, 20);
        EXPECT_GT(f.fwhm, lastFwhm) << "widths rise with the seeing";
        EXPECT_GT(f.hfr, lastHfr);
        lastFwhm = f.fwhm;
        lastHfr = f.hfr;
        // int(seeing) truncates, so the files are named seeing2.fits to seeing6.fits.
        const std::string name = "seeing" + std::to_string(int(seeing)) + ".fits";
        ASSERT_TRUE(saveFits(e, env.root(), name));
        arguments << QString::fromStdString(env.root() + "/" + name) << QString::number(f.fwhm);
    }
    QProcess check;
    // The fit runs once over all five files and gets 60 s. A non-zero exit code fails the test,
    // and its combined output is recorded as the psf_check property.
    check.start(QStringLiteral(ASTRELLE_PSF_PYTHON), arguments);
    ASSERT_TRUE(check.waitForFinished(60000));
    const QString report =
        QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
    EXPECT_EQ(check.exitCode(), 0) << report.toStdString();
    RecordProperty("psf_check", report.toStdString());
}

// A 64x64 sky with a small ripple must give no stars, and so must single bright pixels. In both
// cases measured and fwhm must be zero.
TEST(FocusMeasure, FlatFramesAndHotPixelsAreNoStars) {
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, uint16_t>> spikes;  // pixel index, value
    };
    const std::vector<Case> cases = {
        {"flat sky", {}},
        {"hot pixels", {{64 * 20 + 20, 60000}, {64 * 40 + 33, 9000}}},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> samples(64 * 64);
        // Background 1000 plus (i * 7919) % 23, a pattern of 0 to 22 counts. For example, i = 1
        // gives 1000 + 7919 % 23 = 1000 + 7 = 1007.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t(1000 + (i * 7919) % 23);
        // Indexes are row * 64 + column: the spikes sit at row 20, column 20 (value 60000) and at
        // row 40, column 33 (value 9000).
        for (const auto& [at, value] : c.spikes) samples[at] = value;
        Frame frame;
        frame.data = reinterpret_cast<uint8_t*>(samples.data());
        frame.w = frame.h = 64;
        frame.bpp = 16;
        // Two bytes per 16-bit sample.
        frame.bytes = samples.size() * 2;
        const FocusFigures f = measureFocus(frame, kTop);
        EXPECT_EQ(f.measured, 0) << c.name;
        EXPECT_EQ(f.fwhm, 0.0) << c.name;
    }
}

TEST(FocusMeasure, ColourFramesAreMeasuredThroughTheirLuminance) {
    const Exposure e = exposeWithSeeing(3.0);
    // The same star field in 8 bits, once grey and once as grey red, green and blue pixels
    // (whose luminance is that grey); then with one channel clipped on every pixel.
    std::vector<uint8_t> grey(e.samples.size());
    // >> 4 scales 16-bit samples toward 8 bits; for example, 3000 >> 4 = 187. The cap at 254 keeps
    // every grey pixel below 255, the top value used below, so clipping appears only where the red
    // channel is set to 255 later.
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(std::min(e.samples[i] >> 4, 254));
    std::vector<uint8_t> rgb(grey.size() * 3);
    // R, G and B are all set to the same grey value, so the luminance equals the mono frame's
    // value and every figure must match exactly.
    for (size_t i = 0; i < grey.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = grey[i];
    Frame mono = e.frame;
    mono.data = grey.data();
    mono.bpp = 8;
    mono.bytes = grey.size();
    Frame colour = mono;
    colour.data = rgb.data();
    colour.bpp = 24;
    colour.bytes = rgb.size();
    const FocusFigures want = measureFocus(mono, 255);
    ASSERT_GT(want.measured, 0);
    const FocusFigures got = measureFocus(colour, 255);
    EXPECT_EQ(got.stars, want.stars);
    EXPECT_EQ(got.measured, want.measured);
    EXPECT_DOUBLE_EQ(got.fwhm, want.fwhm);
    EXPECT_DOUBLE_EQ(got.hfr, want.hfr);
    // Red clipped wherever a star rises above the sky: those stars are found, not measured.
    std::vector<uint8_t> sorted = grey;
    // nth_element places the median at the middle index, and that median serves as the sky level.
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const unsigned sky = sorted[sorted.size() / 2];
    for (size_t i = 0; i < grey.size(); ++i)
        if (grey[i] > sky + 10) rgb[3 * i] = 255;
    const FocusFigures clipped = measureFocus(colour, 255);
    EXPECT_GT(clipped.stars, 0);
    EXPECT_EQ(clipped.measured, 0) << "stars clipped in one colour are not measured";
}

TEST(FocusMeasure, ABoxMeasuresTheOneStarInIt) {
    const Exposure e = exposeWithSeeing(4.0);
    const FocusFigures whole = measureFocus(e.frame, kTop);
    // The brightest star that is not saturated, away from the edges.
    const int w = int(e.frame.w);
    const int h = int(e.frame.h);
    int best = -1;
    // The scan keeps a 20-pixel margin, so a 25x25 box around the chosen pixel lies within the
    // frame.
    for (int y = 20; y < h - 20; ++y)
        for (int x = 20; x < w - 20; ++x) {
            const uint16_t v = e.samples[size_t(y) * w + x];
            // Takes the brightest pixel below 32767 (kTop / 2). The strict > keeps the first pixel
            // found among equals.
            if (v < kTop / 2 && (best < 0 || v > e.samples[size_t(best)])) best = y * w + x;
        }
    ASSERT_GE(best, 0);
    // A 25x25 box centred on the chosen pixel. For example, best = 30 * 1024 + 500 gives x = 500,
    // y = 30, and a box from (488, 18).
    const FocusArea box{best % w - 12, best / w - 12, 25, 25};
    const FocusFigures one = measureFocus(e.frame, kTop, box);
    EXPECT_GE(one.measured, 1);
    EXPECT_LE(one.stars, 3) << "a box around one star holds about that star";
    // One star's FWHM must lie within 15% of the whole field's FWHM.
    EXPECT_NEAR(one.fwhm, whole.fwhm, whole.fwhm * 0.15);
    // A 2x2 box is too small to hold any star.
    const FocusFigures tiny = measureFocus(e.frame, kTop, FocusArea{10, 10, 2, 2});
    EXPECT_EQ(tiny.stars, 0) << "too small a box for any star";
}
