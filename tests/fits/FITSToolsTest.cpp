// Files from our writer checked by outside tools (fitsverify, astropy), and files written by
// cfitsio read back through our readers.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>

#include "FitsTestSupport.h"
#include "fits/FITS.h"
#include "fits/FITSRead.h"
#include "fits/ObservationCards.h"

namespace {

// The image size used for every file written by writeAppLikeFile.
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;

// Truncated to 16 bits, so values wrap over the full range: (639, 479) gives 506954, stored as
// 48202.
uint16_t pattern(uint32_t x, uint32_t y) {
    return static_cast<uint16_t>(x * 37 + y * 1009);
}

// A file as the application writes one: its observation cards after the mandatory ones,
// then the standard keywords of a dark frame.
// With `emptyTexts` the filter name and the comment text are empty.
std::string writeAppLikeFile(const TempDir& dir, double bzero, bool emptyTexts = false) {
    // Row-major, x fastest, so pattern(x, y) sits at index y * kWidth + x.
    std::vector<uint16_t> pixels(static_cast<size_t>(kWidth) * kHeight);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) pixels[y * kWidth + x] = pattern(x, y);
    auto fits = FITS::initWithBase("qv", kWidth, kHeight);
    // Every failure returns an empty path, which the callers assert against.
    if (!fits) return std::string();
    fits->setBzero(bzero);
    if (!fits->open("qv0041.fits", {dir.path()})) return std::string();
    Observation obs;
    obs.opened = 1797368645;  // 2026-12-15 21:04:05 UTC
    obs.exptime = 1.5;
    obs.bin = 2;
    obs.w = kWidth;
    obs.h = kHeight;
    obs.gain = 120;
    obs.offset = 30;
    obs.temperature = -4.96;
    obs.coolerPercent = 37.9;
    obs.filter = emptyTexts ? "" : "Ha 7nm";
    // The apostrophes make the writer's quoting of string values part of what the outside tools
    // check.
    obs.object = "O'Hara's comet";
    obs.comment = emptyTexts ? "" : "taken through thin cloud";
    obs.software = "Version 0.1.0 (abc1234)";
    // start lies 1.655 s before opened.
    obs.start =
        std::chrono::system_clock::from_time_t(obs.opened - 2) + std::chrono::milliseconds(345);
    obs.instrument = "Kolvi 178MM";
    obs.setTemp = -10.0;
    obs.frameType = FrameType::kDark;
    obs.pixelSize = 2.4;
    // Observation cards go after open() and before endHeader(), following the mandatory cards.
    writeObservationCards(*fits, obs);
    fits->endHeader();
    fits->writeData(pixels.data());
    if (fits->close(1) != 0) return std::string();
    // The path the tests check is the one linktarg() returns.
    return fits->linktarg();
}

// The parameter is the BZERO given to the writer.
class FitsOutsideTools : public ::testing::TestWithParam<double> {};

// Runs fitsverify and returns its error count, or -1 when its summary is missing.
int fitsverifyErrors(const std::string& path, std::string* report) {
    const int status = runProgram({ASTRELLE_FITSVERIFY, path}, report);
    std::cout << *report;
    const std::regex summary(R"(Verification found (\d+) warning\(s\) and (\d+) error\(s\))");
    std::smatch m;
    // A negative status or a report without the summary line both give -1, so a failed run is
    // never taken as zero errors.
    if (status < 0 || !std::regex_search(*report, m, summary)) return -1;
    // Group 2 is the error count; warnings are not counted.
    return std::stoi(m[2].str());
}

TEST_P(FitsOutsideTools, FitsverifyFindsNoErrors) {
    // An empty ASTRELLE_FITSVERIFY means the tool was not found, and that fails the test rather
    // than skipping it.
    ASSERT_TRUE(std::string(ASTRELLE_FITSVERIFY).size() > 0)
        << "fitsverify is not installed (Debian package fitsverify)";
    TempDir dir;
    const std::string path = writeAppLikeFile(dir, GetParam());
    ASSERT_FALSE(path.empty());
    std::string report;
    EXPECT_EQ(fitsverifyErrors(path, &report), 0) << report;
}

TEST_P(FitsOutsideTools, AstropyReadsBackPixelsOffsetAndCards) {
    ASSERT_TRUE(std::string(ASTRELLE_ASTROPY_PYTHON).size() > 0)
        << "no python3 with astropy (Debian package python3-astropy)";
    TempDir dir;
    const std::string path = writeAppLikeFile(dir, GetParam());
    ASSERT_FALSE(path.empty());
    std::string output;
    // The script gets the path, the image size and the BZERO, and signals success with exit status
    // 0.
    const int status =
        runProgram({ASTRELLE_ASTROPY_PYTHON, ASTRELLE_ASTROPY_SCRIPT, path, std::to_string(kWidth),
                    std::to_string(kHeight), std::to_string(GetParam())},
                   &output);
    std::cout << output;
    EXPECT_EQ(status, 0) << output;
}

// An empty filter name or comment gives a card with no value, which fitsverify warns about
// ("null value") but does not count as an error.
TEST(FitsFitsverify, EmptyTextCardsGiveNoErrors) {
    ASSERT_TRUE(std::string(ASTRELLE_FITSVERIFY).size() > 0)
        << "fitsverify is not installed (Debian package fitsverify)";
    TempDir dir;
    const std::string path = writeAppLikeFile(dir, 32768.0, true);
    ASSERT_FALSE(path.empty());
    std::string report;
    EXPECT_EQ(fitsverifyErrors(path, &report), 0) << report;
}

INSTANTIATE_TEST_SUITE_P(Offsets, FitsOutsideTools, ::testing::Values(32768.0, 0.0, 100.7),
                         [](const ::testing::TestParamInfo<double>& info) {
                             // Names follow the order of the values above: index 0 is 32768, index
                             // 1 is 0, and index 2 is 100.7.
                             return info.index == 0   ? std::string("Offset32768")
                                    : info.index == 1 ? std::string("Offset0")
                                                      : std::string("NonWholeOffset");
                         });

// cfitsio's handle, closed on every path.
struct CfitsioFile {
    fitsfile* f = nullptr;
    // One status is threaded through all cfitsio calls; cfitsio routines do nothing once it is
    // nonzero, so a single check after the last call covers all of them.
    int status = 0;
    ~CfitsioFile() {
        int ignored = 0;
        // Cleanup closes with its own status so an error here cannot mask the one being tested.
        if (f != nullptr) fits_close_file(f, &ignored);
    }
};

template <typename T>
using Pixels = std::unique_ptr<T, decltype(&std::free)>;

TEST(FitsCfitsio, UnsignedSixteenBitImageReadsBackExactly) {
    TempDir dir;
    const std::string path = dir.file("cf16.fits");
    const long n1 = 123, n2 = 45;
    std::vector<uint16_t> pixels(static_cast<size_t>(n1 * n2));
    // i * 2654435761 wraps modulo 2^32 and is then cut to 16 bits, scattering the 5535 values over
    // the range.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint16_t>(i * 2654435761u);
    {
        CfitsioFile cf;
        long axes[2] = {n1, n2};
        fits_create_file(&cf.f, path.c_str(), &cf.status);
        fits_create_img(cf.f, USHORT_IMG, 2, axes, &cf.status);
        fits_write_img(cf.f, TUSHORT, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(),
                       &cf.status);
        fits_close_file(cf.f, &cf.status);
        // Cleared after the explicit close so the destructor does not close the file again.
        cf.f = nullptr;
        ASSERT_EQ(cf.status, 0);
    }
    int w = 0, h = 0;
    Pixels<uint16_t> p16(fits_load16(path.c_str(), &w, &h, 0), &std::free);
    Pixels<int32_t> p32(fits_load32(path.c_str(), &w, &h, 0), &std::free);
    Pixels<float> p4(fits_load4(path.c_str(), &w, &h, 0), &std::free);
    ASSERT_TRUE(p16 && p32 && p4);
    ASSERT_EQ(w, n1);
    ASSERT_EQ(h, n2);
    for (size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_EQ(p16.get()[i], pixels[i]) << i;
        ASSERT_EQ(p32.get()[i], pixels[i]) << i;
        ASSERT_EQ(p4.get()[i], static_cast<float>(pixels[i])) << i;
    }
}

TEST(FitsCfitsio, ScaledThirtyTwoBitImageWithSectionReadsBack) {
    TempDir dir;
    const std::string path = dir.file("cf32.fits");
    const long n1 = 50, n2 = 20;
    std::vector<int32_t> stored(static_cast<size_t>(n1 * n2));
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<int32_t>(i * 7919) - 4000;
    {
        CfitsioFile cf;
        long axes[2] = {n1, n2};
        // Physical value = 3 * stored - 12.
        double bscale = 3.0, bzero = -12.0;
        fits_create_file(&cf.f, path.c_str(), &cf.status);
        fits_create_img(cf.f, LONG_IMG, 2, axes, &cf.status);
        fits_write_key(cf.f, TDOUBLE, "BSCALE", &bscale, nullptr, &cf.status);
        fits_write_key(cf.f, TDOUBLE, "BZERO", &bzero, nullptr, &cf.status);
        // A writable array, because fits_write_key takes its value through a non-const pointer.
        char section[] = "[5:14,3:7]";
        fits_write_key(cf.f, TSTRING, "TRIMSEC", section, "useful part", &cf.status);
        // Write the stored values as they are, not through the scaling.
        fits_set_bscale(cf.f, 1.0, 0.0, &cf.status);
        fits_write_img(cf.f, TINT, 1, static_cast<LONGLONG>(stored.size()), stored.data(),
                       &cf.status);
        fits_close_file(cf.f, &cf.status);
        cf.f = nullptr;
        ASSERT_EQ(cf.status, 0);
    }
    int w = 0, h = 0;
    // With trim set, the reader cuts [5:14,3:7], which is 10 columns and 5 rows.
    Pixels<int32_t> p32(fits_load32(path.c_str(), &w, &h, 1), &std::free);
    ASSERT_TRUE(p32);
    ASSERT_EQ(w, 10);
    ASSERT_EQ(h, 5);
    for (int y = 3; y <= 7; ++y) {
        for (int x = 5; x <= 14; ++x) {
            // Converts the 1-based position to the 0-based index in stored.
            const int32_t s = stored[static_cast<size_t>((y - 1) * n1 + (x - 1))];
            ASSERT_EQ(p32.get()[(y - 3) * w + (x - 5)], s * 3 - 12) << x << "," << y;
        }
    }
    // Without trim the whole 50 by 20 image comes back; its last pixel checks the scaling at the
    // far end.
    Pixels<float> p4(fits_load4(path.c_str(), &w, &h, 0), &std::free);
    ASSERT_TRUE(p4);
    ASSERT_EQ(w, n1);
    EXPECT_EQ(p4.get()[n1 * n2 - 1], static_cast<float>(stored.back() * 3.0 - 12.0));
}

TEST(FitsCfitsio, CfitsioReadsOurFileToTheSameValues) {
    TempDir dir;
    const std::string path = writeAppLikeFile(dir, 32768.0);
    ASSERT_FALSE(path.empty());
    CfitsioFile cf;
    fits_open_file(&cf.f, path.c_str(), READONLY, &cf.status);
    ASSERT_EQ(cf.status, 0);
    std::vector<uint16_t> back(static_cast<size_t>(kWidth) * kHeight);
    int anynul = 0;
    // A null nulval turns off null-value checking; cfitsio applies BZERO when reading TUSHORT, so
    // the values must equal pattern() exactly.
    fits_read_img(cf.f, TUSHORT, 1, static_cast<LONGLONG>(back.size()), nullptr, back.data(),
                  &anynul, &cf.status);
    ASSERT_EQ(cf.status, 0);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) ASSERT_EQ(back[y * kWidth + x], pattern(x, y));
}

}  // namespace
