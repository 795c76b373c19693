// Number text in cards does not follow the program's locale: a desktop program runs in the
// user's, where the decimal point may be a comma.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <memory>

#include "FitsTestSupport.h"
#include "fits/FITS.h"
#include "fits/FITSRead.h"

namespace {

// Switches to a German locale built for this test; restores "C" at the end. Built with a
// one-byte character map: the decimal comma is all the test needs, and the UTF-8 map takes
// twenty times as long to compile.
class CommaLocale {
  public:
    explicit CommaLocale(const TempDir& dir) {
        const std::string out = dir.file(kName);
        std::string log;
        if (runProgram({"localedef", "-i", "de_DE", "-f", "ISO-8859-1", out}, &log) > 1) return;
        setenv("LOCPATH", dir.path().c_str(), 1);
        active_ = std::setlocale(LC_ALL, kName) != nullptr;
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
    }
    bool active() const { return active_; }

  private:
    static constexpr const char* kName = "de_DE.ISO-8859-1";
    bool active_ = false;
};

TEST(FitsLocale, DecimalPointStaysAPointInCardsAndWhenReading) {
    TempDir dir;
    const CommaLocale comma(dir);
    if (!comma.active()) GTEST_SKIP() << "cannot build a de_DE locale here";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5") << "the test locale must use a decimal comma";

    auto fits = FITS::initWithBase("qv", 1, 1);
    ASSERT_TRUE(fits);
    fits->setBzero(100.7);
    ASSERT_TRUE(fits->open("l.fits", {dir.path()}));
    fits->floatValue(-4.96, "CCD-TEMP", 1, nullptr);
    fits->expValue(0.25, "SCALE", 2, nullptr);
    fits->endHeader();
    const uint16_t px = 1000;
    fits->writeData(&px);
    ASSERT_EQ(fits->close(0), 0);

    const std::string file = readFile(dir.file("l.fits"));
    EXPECT_EQ(cardAt(file, 5).substr(0, 30), "BSCALE  =           1.00000000");
    EXPECT_EQ(cardAt(file, 6), pad80("BZERO   =         100.70000000"));
    EXPECT_EQ(cardAt(file, 8), pad80("CCD-TEMP=                 -5.0"));
    EXPECT_EQ(cardAt(file, 9), pad80("SCALE   =             2.50E-01"));

    std::unique_ptr<float, decltype(&std::free)> p(
        fits_load4(dir.file("l.fits").c_str(), nullptr, nullptr, 0), &std::free);
    ASSERT_TRUE(p);
    EXPECT_FLOAT_EQ(p.get()[0], 1000.7f);
}

}  // namespace
