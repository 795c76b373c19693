// The FITS readers: header parsing, scaling, sections, and refusal of broken or hostile files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "FitsTestSupport.h"
#include "fits/FITS.h"
#include "fits/FITSRead.h"

namespace {

// FITS files are laid out in records of 2880 bytes, 36 cards of 80 characters, so a header that
// fits in one record ends exactly here.
constexpr long kBlock = 2880;

// The readers hand back buffers that these tests release with std::free, so each result is held in
// a unique_ptr with that deleter and is freed even when an assertion returns early.
template <typename T>
using Pixels = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Pixels<T> own(T* p) {
    return Pixels<T>(p, &std::free);
}

// Pads the key to 8 columns, then adds "= " and the value right-justified in 20 columns, so it
// ends in column 30 as in fixed-format cards; intCard("NAXIS", 2) gives "NAXIS   = " followed by
// 19 blanks and "2".
std::string intCard(const std::string& key, long long value) {
    std::string text = key;
    text.resize(8, ' ');
    text += "= ";
    const std::string v = std::to_string(value);
    text += std::string(20 - v.size(), ' ') + v;
    return text;
}

// The value is placed as given right after "= ", so callers pad it themselves; the 19 blanks
// before "T" below put it in column 30.
std::string textCard(const std::string& key, const std::string& value) {
    std::string text = key;
    text.resize(8, ' ');
    return text + "= " + value;
}

// The mandatory cards of a two-axis primary image in their required order; tests append their own
// cards after these.
std::vector<std::string> imageCards(long long bitpix, long long n1, long long n2) {
    return {textCard("SIMPLE", std::string(19, ' ') + "T"), intCard("BITPIX", bitpix),
            intCard("NAXIS", 2), intCard("NAXIS1", n1), intCard("NAXIS2", n2)};
}

// A 16-bit image whose stored value at (x, y), both 1-based, is 100 * y + x.
std::string gridData16(int n1, int n2) {
    // Row-major with x varying fastest, matching NAXIS1 as the fast axis, so every value encodes
    // its own position: (3, 2) holds 203, and a 30 by 8 grid peaks at 830, well inside 16 bits.
    std::vector<int> values;
    for (int y = 1; y <= n2; ++y)
        for (int x = 1; x <= n1; ++x) values.push_back(100 * y + x);
    return be16(values);
}

// Each test gets a fresh TempDir; put() writes the bytes there and returns the path for the
// readers.
class FitsReaders : public ::testing::Test {
  protected:
    std::string put(const std::string& bytes, const std::string& name = "in.fits") {
        std::string path = dir_.file(name);
        writeFile(path, bytes);
        return path;
    }
    TempDir dir_;
};

TEST_F(FitsReaders, OwnFileReadsBackAsWritten) {
    const uint32_t w = 7, h = 5;
    std::vector<uint16_t> pixels;
    // i * 1873 wraps modulo 65536, spreading the values over the whole 16-bit range.
    for (uint32_t i = 0; i < w * h; ++i) pixels.push_back(static_cast<uint16_t>(i * 1873u));
    // Pin the lowest, highest and middle 16-bit values so the round trip covers both ends of the
    // range.
    pixels[0] = 0;
    pixels[1] = 65535;
    pixels[2] = 32768;
    {
        // The writer lives in this inner scope, so it is gone before the file is read back.
        auto fits = FITS::initWithBase("qv", w, h);
        ASSERT_TRUE(fits);
        ASSERT_TRUE(fits->open("own.fits", {dir_.path()}));
        fits->endHeader();
        fits->writeData(pixels.data());
        ASSERT_EQ(fits->close(0), 0);
    }
    const std::string path = dir_.file("own.fits");
    int width = 0, height = 0;
    auto p16 = own(fits_load16(path.c_str(), &width, &height, 0));
    ASSERT_TRUE(p16);
    EXPECT_EQ(width, 7);
    EXPECT_EQ(height, 5);
    auto p32 = own(fits_load32(path.c_str(), &width, &height, 0));
    ASSERT_TRUE(p32);
    auto p4 = own(fits_load4(path.c_str(), &width, &height, 0));
    ASSERT_TRUE(p4);
    for (size_t i = 0; i < pixels.size(); ++i) {
        EXPECT_EQ(p16.get()[i], pixels[i]) << i;
        EXPECT_EQ(p32.get()[i], static_cast<int32_t>(pixels[i])) << i;
        EXPECT_EQ(p4.get()[i], static_cast<float>(pixels[i])) << i;
    }
}

TEST_F(FitsReaders, HeaderOfOneBlockLeavesTheFileAtItsEnd) {
    // Five mandatory cards padded to 35, plus the END card, make 36 cards of 80 bytes: exactly
    // 2880, one record. The reader must stop at the end of that record, where the data starts.
    std::vector<std::string> cards = imageCards(16, 2, 1);
    while (cards.size() < 35) cards.push_back(pad80("COMMENT"));
    const std::string path = put(makeFitsBytes(cards, be16({1, 2})));
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int bp, n1, n2, x1, x2, y1, y2;
    double bz, bs;
    EXPECT_EQ(fits_read_header(f, &bp, &n1, &n2, &bz, &bs, &x1, &x2, &y1, &y2), 1);
    EXPECT_EQ(std::ftell(f), kBlock);
    EXPECT_EQ(bp, 16);
    EXPECT_EQ(n1, 2);
    EXPECT_EQ(n2, 1);
    EXPECT_EQ(bz, 0.0);
    EXPECT_EQ(bs, 1.0);
    // No section card is present, so all four section outputs must come back as zero.
    EXPECT_EQ(x1 | x2 | y1 | y2, 0);
    std::fclose(f);
}

TEST_F(FitsReaders, EndtimeDoesNotEndTheHeaderButEndDoes) {
    std::vector<std::string> cards = imageCards(16, 1, 1);
    // ENDTIME starts with the letters END. Placed right after SIMPLE, a reader that stopped on
    // that prefix would miss BITPIX and the axes.
    cards.insert(cards.begin() + 1, textCard("ENDTIME", "'12:00:00'"));
    cards.push_back(intCard("BZERO", 5));
    // Without END the header never ends.
    const std::string noEnd = put(makeFitsBytes(cards, be16({1}), false), "a.fits");
    EXPECT_EQ(own(fits_load16(noEnd.c_str(), nullptr, nullptr, 0)).get(), nullptr);
    // END in the second block: BZERO before it counts.
    while (cards.size() < 40) cards.push_back(pad80("COMMENT"));
    // Padding to 40 cards pushes END into the second record, while BZERO stays in the first; the
    // stored 1 plus BZERO 5 gives 6.
    auto p = own(
        fits_load16(put(makeFitsBytes(cards, be16({1})), "b.fits").c_str(), nullptr, nullptr, 0));
    ASSERT_TRUE(p);
    EXPECT_EQ(p.get()[0], 6);
}

TEST_F(FitsReaders, ScaleAndOffsetApplyToEveryReader) {
    std::vector<std::string> cards = imageCards(16, 3, 1);
    cards.push_back(intCard("BSCALE", 2));
    cards.push_back(intCard("BZERO", 10));
    const std::string path = put(makeFitsBytes(cards, be16({3, -3, 0})));
    int w = 0, h = 0;
    auto p16 = own(fits_load16(path.c_str(), &w, &h, 0));
    auto p32 = own(fits_load32(path.c_str(), &w, &h, 0));
    auto p4 = own(fits_load4(path.c_str(), &w, &h, 0));
    ASSERT_TRUE(p16 && p32 && p4);
    // Physical value = BSCALE * stored + BZERO: 2*3+10 = 16, 2*(-3)+10 = 4, 2*0+10 = 10.
    const int expected[] = {16, 4, 10};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p16.get()[i], expected[i]);
        EXPECT_EQ(p32.get()[i], expected[i]);
        EXPECT_EQ(p4.get()[i], static_cast<float>(expected[i]));
    }
}

TEST_F(FitsReaders, NonWholeOffsetTruncatesTowardZeroForIntegers) {
    std::vector<std::string> cards = imageCards(16, 2, 1);
    cards.push_back(textCard("BZERO", "                 0.5"));
    const std::string path = put(makeFitsBytes(cards, be16({3, -4})));
    auto p32 = own(fits_load32(path.c_str(), nullptr, nullptr, 0));
    auto p16 = own(fits_load16(path.c_str(), nullptr, nullptr, 0));
    auto p4 = own(fits_load4(path.c_str(), nullptr, nullptr, 0));
    ASSERT_TRUE(p16 && p32 && p4);
    // 3 + 0.5 = 3.5 truncates to 3, and -4 + 0.5 = -3.5 truncates to -3 where a floor would give
    // -4. The float reader keeps the half.
    EXPECT_EQ(p32.get()[0], 3);
    EXPECT_EQ(p32.get()[1], -3);
    EXPECT_EQ(p16.get()[1], static_cast<uint16_t>(-3));
    EXPECT_EQ(p4.get()[0], 3.5f);
    EXPECT_EQ(p4.get()[1], -3.5f);
}

TEST_F(FitsReaders, ThirtyTwoBitData) {
    std::vector<std::string> cards = imageCards(32, 3, 1);
    cards.push_back(intCard("BZERO", 2147483648LL));
    // -2147483647 - 1 is written that way because 2147483648 is not an int literal. With BZERO
    // 2^31 the stored values become 0, 2^31 and 2^32 - 1.
    const std::string path = put(makeFitsBytes(cards, be32({-2147483647 - 1, 0, 2147483647})));
    auto p32 = own(fits_load32(path.c_str(), nullptr, nullptr, 0));
    auto p16 = own(fits_load16(path.c_str(), nullptr, nullptr, 0));
    auto p4 = own(fits_load4(path.c_str(), nullptr, nullptr, 0));
    ASSERT_TRUE(p16 && p32 && p4);
    // Values beyond an int saturate.
    EXPECT_EQ(p32.get()[0], 0);
    EXPECT_EQ(p32.get()[1], 2147483647);
    EXPECT_EQ(p32.get()[2], 2147483647);
    EXPECT_EQ(p16.get()[0], 0);
    EXPECT_EQ(p16.get()[1], 0xFFFF);
    EXPECT_EQ(p4.get()[1], 2147483648.0f);
    EXPECT_EQ(p4.get()[2], 4294967295.0f);
}

// 3 * 1E300 and -3 * 1E300 lie far outside an int and must clamp to INT_MAX and INT_MIN. 0 * 1E300
// stays 0.
TEST_F(FitsReaders, ExtremeScalesSaturateInsteadOfOverflowing) {
    std::vector<std::string> cards = imageCards(16, 3, 1);
    cards.push_back(textCard("BSCALE", "               1E300"));
    const std::string path = put(makeFitsBytes(cards, be16({3, -3, 0})));
    auto p32 = own(fits_load32(path.c_str(), nullptr, nullptr, 0));
    ASSERT_TRUE(p32);
    EXPECT_EQ(p32.get()[0], 2147483647);
    EXPECT_EQ(p32.get()[1], -2147483647 - 1);
    EXPECT_EQ(p32.get()[2], 0);

    // Replaces the BSCALE card in place, so only the scale differs. The 16-bit reader turns NaN
    // into 0, and the float reader passes it through.
    cards.back() = textCard("BSCALE", "                 NAN");
    const std::string nanPath = put(makeFitsBytes(cards, be16({3, -3, 0})), "nan.fits");
    auto n16 = own(fits_load16(nanPath.c_str(), nullptr, nullptr, 0));
    ASSERT_TRUE(n16);
    EXPECT_EQ(n16.get()[0], 0);
    auto n4 = own(fits_load4(nanPath.c_str(), nullptr, nullptr, 0));
    ASSERT_TRUE(n4);
    EXPECT_TRUE(std::isnan(n4.get()[0]));
}

// trim is passed as the readers' last argument; the expected cut is the whole image when the
// section is not applied.
struct SectionCase {
    const char* name;
    const char* key;
    const char* value;
    int trim;
    int x1, x2, y1, y2;  // expected cut, 1-based inclusive
};

class FitsSections : public ::testing::TestWithParam<SectionCase> {};

TEST_P(FitsSections, SectionIsCutWhenCompleteAndAsked) {
    const SectionCase& c = GetParam();
    TempDir dir;
    const int n1 = 30, n2 = 8;
    std::vector<std::string> cards = imageCards(16, n1, n2);
    cards.push_back(textCard(c.key, c.value));
    const std::string path = dir.file("s.fits");
    writeFile(path, makeFitsBytes(cards, gridData16(n1, n2)));
    int w = -1, h = -1;
    auto p = own(fits_load32(path.c_str(), &w, &h, c.trim));
    ASSERT_TRUE(p);
    ASSERT_EQ(w, c.x2 - c.x1 + 1);
    ASSERT_EQ(h, c.y2 - c.y1 + 1);
    for (int y = c.y1; y <= c.y2; ++y) {
        for (int x = c.x1; x <= c.x2; ++x) {
            // Index within the cut is row-major from its own origin: in the Trimsec case, (11, 5)
            // is element 0 and holds 511.
            ASSERT_EQ(p.get()[(y - c.y1) * w + (x - c.x1)], 100 * y + x) << x << "," << y;
        }
    }
    // The 16-bit reader is checked only at the cut's first and last pixel.
    auto p16 = own(fits_load16(path.c_str(), &w, &h, c.trim));
    ASSERT_TRUE(p16);
    EXPECT_EQ(p16.get()[0], 100 * c.y1 + c.x1);
    EXPECT_EQ(p16.get()[w * h - 1], 100 * c.y2 + c.x2);
}

// Cases cover a single full row, blanks and plus signs inside the brackets, trim 0 ignoring a
// valid section, and a section that names only two numbers or lacks quotes being ignored.
INSTANTIATE_TEST_SUITE_P(
    Cuts, FitsSections,
    ::testing::Values(SectionCase{"Trimsec", "TRIMSEC", "'[11:20,5:6]'", 1, 11, 20, 5, 6},
                      SectionCase{"Datasec", "DATASEC", "'[1:30,8:8]'", 1, 1, 30, 8, 8},
                      SectionCase{"BlanksAndSigns", "DATASEC", "'[ 2: +3, 1:2]'", 1, 2, 3, 1, 2},
                      SectionCase{"NotAskedGivesWhole", "TRIMSEC", "'[11:20,5:6]'", 0, 1, 30, 1, 8},
                      SectionCase{"TwoNumbersGiveWhole", "TRIMSEC", "'[11:20]'", 1, 1, 30, 1, 8},
                      SectionCase{"UnquotedGivesWhole", "TRIMSEC", "[11:20,5:6]", 1, 1, 30, 1, 8},
                      SectionCase{"WholeImage", "TRIMSEC", "'[1:30,1:8]'", 1, 1, 30, 1, 8}),
    [](const ::testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

// fits_read_header only reports the section, it does not cut. A card that parses partway still
// overwrites the values it reached.
TEST_F(FitsReaders, LaterSectionCardOverridesAndPartialScanKeepsValues) {
    std::vector<std::string> cards = imageCards(16, 30, 8);
    cards.push_back(textCard("TRIMSEC", "'[1:2,1:2]'"));
    cards.push_back(textCard("DATASEC", "'[3:4,x]'"));  // x1, x2 replaced; y1, y2 kept
    const std::string path = put(makeFitsBytes(cards, gridData16(30, 8)));
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int bp, n1, n2, x1, x2, y1, y2;
    double bz, bs;
    ASSERT_EQ(fits_read_header(f, &bp, &n1, &n2, &bz, &bs, &x1, &x2, &y1, &y2), 1);
    std::fclose(f);
    EXPECT_EQ(x1, 3);
    EXPECT_EQ(x2, 4);
    EXPECT_EQ(y1, 1);
    EXPECT_EQ(y2, 2);
}

// bytes is a function so each case builds its file only when its test runs; the section cases set
// trim to 1 so the bad section is actually applied.
struct BadCase {
    const char* name;
    std::function<std::string()> bytes;
    int trim;
};

class FitsRefusal : public ::testing::TestWithParam<BadCase> {};

TEST_P(FitsRefusal, BrokenOrHostileFileGivesNone) {
    const BadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("bad.fits");
    writeFile(path, c.bytes());
    int w = 0, h = 0;
    // Every reader must refuse; own() frees anything one returns anyway.
    EXPECT_EQ(own(fits_load16(path.c_str(), &w, &h, c.trim)).get(), nullptr);
    EXPECT_EQ(own(fits_load32(path.c_str(), &w, &h, c.trim)).get(), nullptr);
    EXPECT_EQ(own(fits_load4(path.c_str(), &w, &h, c.trim)).get(), nullptr);
}

// A valid 30 by 8 image whose only flaw can be the given TRIMSEC value.
std::string withSection(const char* value) {
    std::vector<std::string> cards = imageCards(16, 30, 8);
    cards.push_back(textCard("TRIMSEC", value));
    return makeFitsBytes(cards, gridData16(30, 8));
}

// Cases cover a missing or cut-off header, BITPIX 0, 8, -32 and 64, non-positive axes, axes whose
// pixel count overflows or that exceed an int, data shorter than NAXIS1 * NAXIS2 pixels, and
// sections outside the 30 by 8 image, reversed or too large.
INSTANTIATE_TEST_SUITE_P(
    Files, FitsRefusal,
    ::testing::Values(
        BadCase{"Empty", [] { return std::string(); }, 0},
        BadCase{"NoEnd", [] { return makeFitsBytes(imageCards(16, 1, 1), be16({1}), false); }, 0},
        BadCase{"HeaderCutInsideACard",
                [] { return makeFitsBytes(imageCards(16, 1, 1), "").substr(0, 130); }, 0},
        BadCase{"BitpixZero", [] { return makeFitsBytes(imageCards(0, 1, 1), be16({1})); }, 0},
        BadCase{"Bitpix8", [] { return makeFitsBytes(imageCards(8, 2, 1), be16({1})); }, 0},
        BadCase{"BitpixFloat", [] { return makeFitsBytes(imageCards(-32, 1, 1), be32({1})); }, 0},
        BadCase{"Bitpix64",
                [] {
                    // Eight data bytes are exactly one 64-bit pixel, so only the BITPIX value is
                    // at fault.
                    return makeFitsBytes(imageCards(64, 1, 1), be32({1, 2}));
                },
                0},
        BadCase{"NegativeNaxis1", [] { return makeFitsBytes(imageCards(16, -5, 1), be16({1})); },
                0},
        BadCase{"ZeroNaxis2", [] { return makeFitsBytes(imageCards(16, 1, 0), be16({1})); }, 0},
        BadCase{"HugeNaxis",
                [] { return makeFitsBytes(imageCards(16, 2147483647, 2147483647), be16({1})); }, 0},
        BadCase{"HugeNaxisThirtyTwo",
                [] { return makeFitsBytes(imageCards(32, 2147483647, 2147483647), be16({1})); }, 0},
        BadCase{
            "NaxisBeyondInt",
            [] { return makeFitsBytes(imageCards(16, 99999999999LL, 99999999999LL), be16({1})); },
            0},
        BadCase{"TruncatedData",
                [] { return makeFitsBytes(imageCards(16, 30, 8), gridData16(30, 7)); }, 0},
        BadCase{"TruncatedInsideLastRow",
                [] {
                    // Dropping one byte turns 480 data bytes into 479, leaving just the last pixel
                    // of the last row incomplete.
                    const std::string d = gridData16(30, 8);
                    return makeFitsBytes(imageCards(16, 30, 8), d.substr(0, d.size() - 1));
                },
                0},
        BadCase{"SectionPastRightEdge", [] { return withSection("'[11:31,5:6]'"); }, 1},
        BadCase{"SectionPastBottom", [] { return withSection("'[1:2,5:9]'"); }, 1},
        BadCase{"SectionReversedX", [] { return withSection("'[20:11,5:6]'"); }, 1},
        BadCase{"SectionReversedY", [] { return withSection("'[11:20,6:5]'"); }, 1},
        BadCase{"SectionNegative", [] { return withSection("'[-3:2,1:2]'"); }, 1},
        BadCase{"SectionHuge",
                [] { return withSection("'[1:2147483647,1:99999999999999999999]'"); }, 1}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST_F(FitsReaders, MissingFileGivesNone) {
    EXPECT_EQ(fits_load16(dir_.file("none.fits").c_str(), nullptr, nullptr, 0), nullptr);
    // A null path is refused the same way as a missing file.
    EXPECT_EQ(fits_load16(nullptr, nullptr, nullptr, 0), nullptr);
}

// The header is read before the data fails, so width and height are reported as 30 and 8 even
// though only 7 rows exist and the result is null.
TEST_F(FitsReaders, TruncatedFileStillReportsItsSize) {
    const std::string path = put(makeFitsBytes(imageCards(16, 30, 8), gridData16(30, 7)));
    int w = 0, h = 0;
    EXPECT_EQ(fits_load16(path.c_str(), &w, &h, 0), nullptr);
    EXPECT_EQ(w, 30);
    EXPECT_EQ(h, 8);
}

// /dev/zero supplies zero bytes forever and never an END card, so the reader has to give up on its
// own for this test to finish.
TEST_F(FitsReaders, EndlessDeviceIsRefusedWithoutHanging) {
    if (!exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
    EXPECT_EQ(fits_load16("/dev/zero", nullptr, nullptr, 0), nullptr);
}

TEST_F(FitsReaders, PipeIsReadAsAStream) {
    // Should the reader stop early, the writer must fail rather than kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string fifo = dir_.file("pipe.fits");
    // A FIFO cannot seek, so the reader must take the header, skip to the section and read the
    // data strictly in order.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> cards = imageCards(16, 30, 8);
    cards.push_back(textCard("TRIMSEC", "'[2:3,7:8]'"));
    const std::string bytes = makeFitsBytes(cards, gridData16(30, 8));
    // Opening a FIFO blocks until both ends are open, so the writer runs on its own thread.
    std::thread writer([&] { writeFile(fifo, bytes); });
    int w = 0, h = 0;
    auto p = own(fits_load32(fifo.c_str(), &w, &h, 1));
    // Joined before any assertion can return, since the thread holds references to fifo and bytes.
    writer.join();
    ASSERT_TRUE(p);
    ASSERT_EQ(w, 2);
    ASSERT_EQ(h, 2);
    // The section covers columns 2 to 3 of rows 7 to 8, giving 702, 703, 802 and 803 in that
    // order.
    EXPECT_EQ(p.get()[0], 702);
    EXPECT_EQ(p.get()[3], 803);
}

}  // namespace
