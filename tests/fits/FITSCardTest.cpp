// Header cards of the FITS writer: text layout, number formats and the filling of the header.
#include <gtest/gtest.h>

#include <functional>

#include "FitsTestSupport.h"
#include "fits/FITS.h"

namespace {

// The eight mandatory cards take indices 0 to 7, so the first card a test writes is index 8.
constexpr size_t kMandatory = 8;
// 36 cards of 80 bytes fill one 2880-byte block.
constexpr size_t kCardsPerBlock = 36;

// Writes a 1x1 image whose header holds the mandatory cards plus what `cards` adds, and
// returns the whole file.
std::string fileWith(const std::function<void(FITS&)>& cards, uint32_t width = 1,
                     uint32_t height = 1, double bzero = 32768.0) {
    // The temporary folder lives until return, after readFile has copied the file.
    TempDir dir;
    auto fits = FITS::initWithBase("qv", width, height);
    // EXPECT rather than ASSERT, since the helper returns a value; a failed init yields an empty
    // string.
    EXPECT_TRUE(fits);
    if (!fits) return std::string();
    // The offset is set before open, so the BZERO card written with the mandatory cards shows it.
    fits->setBzero(bzero);
    EXPECT_TRUE(fits->open("t.fits", {dir.path()}));
    cards(*fits);
    fits->endHeader();
    const std::vector<uint16_t> pixels(static_cast<size_t>(width) * height, 0);
    fits->writeData(pixels.data());
    // close(0) makes no newest-file link, as FitsLink.CloseWithoutLinkLeavesItAlone shows.
    EXPECT_EQ(fits->close(0), 0);
    return readFile(dir.file("t.fits"));
}

std::string firstCallerCard(const std::function<void(FITS&)>& cards) {
    return cardAt(fileWith(cards), kMandatory);
}

TEST(FitsCards, MandatoryCardsComeFirstInTheirFixedLayout) {
    // 1280x960 makes NAXIS1 and NAXIS2 numbers of several digits, which shows the right alignment.
    const std::string file = fileWith([](FITS&) {}, 1280, 960);
    const std::vector<std::string> expected = {
        "SIMPLE  =                    T",
        "BITPIX  =                   16",
        "NAXIS   =                    2",
        "NAXIS1  =                 1280",
        "NAXIS2  =                  960",
        "BSCALE  =           1.00000000         / real=bzero+bscale*value",
        "BZERO   =       32768.00000000",
        "BUNIT   = 'DU/PIXEL'",
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(cardAt(file, i), pad80(expected[i])) << "card " << i;
    }
    // The BSCALE comment starts in column 42.
    EXPECT_EQ(cardAt(file, 5).substr(39, 2), "/ ");
    EXPECT_EQ(cardAt(file, 5).substr(41, 23), "real=bzero+bscale*value");
}

struct CardCase {
    const char* name;
    std::function<void(FITS&)> write;
    std::string expected;  // before padding to 80
};

// "OBJECT  = '" is 11 characters, so these 35 plus the closing quote end in column 47, past 39.
const std::string k35 = "abcdefghijklmnopqrstuvwxyz012345678";  // 35 characters

class FitsCardLayout : public ::testing::TestWithParam<CardCase> {};

TEST_P(FitsCardLayout, CardTextIsLaidOutByColumn) {
    const CardCase& c = GetParam();
    const std::string card = firstCallerCard(c.write);
    ASSERT_EQ(card.size(), 80u);
    EXPECT_EQ(card, pad80(c.expected));
}

// A key of nine pushes '=' to column 10 and the value follows one space later. The comment cut is
// 39 padded columns plus "/ " (41) plus 39 'x' (80). The string cut is "COMMENT = '" (11) plus 69
// 'y' (80), so the closing quote is dropped. An empty or absent string leaves nothing after "= ".
INSTANTIATE_TEST_SUITE_P(
    Layouts, FitsCardLayout,
    ::testing::Values(
        CardCase{"NumberRightAlignedToColumn30", [](FITS& f) { f.number("42", "ANSWER", nullptr); },
                 "ANSWER  =                   42"},
        CardCase{"KeyOfEightHasNoPadding", [](FITS& f) { f.number("5", "EXACTKEY", nullptr); },
                 "EXACTKEY=                    5"},
        CardCase{"KeyOfNinePushesTheIndicator",
                 [](FITS& f) { f.number("12345678901234567890", "LONGERKEY", nullptr); },
                 "LONGERKEY= 12345678901234567890"},
        CardCase{"NumberOfTwentyFillsColumns11To30",
                 [](FITS& f) { f.number("12345678901234567890", "KEY", nullptr); },
                 "KEY     = 12345678901234567890"},
        CardCase{"NumberOfTwentyOneEndsInColumn31",
                 [](FITS& f) { f.number("123456789012345678901", "KEY", nullptr); },
                 "KEY     = 123456789012345678901"},
        CardCase{"CommentFromColumn40", [](FITS& f) { f.intValue(120, "CCD-GAIN", "0..600"); },
                 padTo("CCD-GAIN=                  120", 39) + "/ 0..600"},
        CardCase{"StringQuotedFromColumn11",
                 [](FITS& f) { f.charValue("2026-12-15", "UT-DATE", "UT date"); },
                 padTo("UT-DATE = '2026-12-15'", 39) + "/ UT date"},
        CardCase{"QuoteInsideIsDoubled",
                 [](FITS& f) { f.charValue("O'Hara's", "OBJECT", nullptr); },
                 "OBJECT  = 'O''Hara''s'"},
        CardCase{"EmptyStringLeavesNothingAfterIndicator",
                 [](FITS& f) { f.charValue("", "OBJECT", nullptr); }, "OBJECT  = "},
        CardCase{"AbsentStringWithComment",
                 [](FITS& f) { f.charValue(nullptr, "FILTER", "filter name"); },
                 padTo("FILTER  = ", 39) + "/ filter name"},
        CardCase{"StringObjectTakesItsText",
                 [](FITS& f) { f.stringValue(std::string("M 31"), "OBJECT", nullptr); },
                 "OBJECT  = 'M 31'"},
        CardCase{"ValuePastColumn39GetsCommentDirectly",
                 [](FITS& f) { f.charValue(k35.c_str(), "OBJECT", "c"); },
                 "OBJECT  = '" + k35 + "'/ c"},
        CardCase{"LongCommentIsCutAtColumn80",
                 [](FITS& f) { f.intValue(1, "K", std::string(60, 'x').c_str()); },
                 padTo("K       =                    1", 39) + "/ " + std::string(39, 'x')},
        CardCase{"LongStringIsCutAtColumn80",
                 [](FITS& f) { f.charValue(std::string(90, 'y').c_str(), "COMMENT", nullptr); },
                 "COMMENT = '" + std::string(69, 'y')},
        CardCase{"CommentCardIsAStringCard",
                 [](FITS& f) { f.charValue("seeing 2\"", "COMMENT", nullptr); },
                 "COMMENT = 'seeing 2\"'"}),
    [](const ::testing::TestParamInfo<CardCase>& info) { return std::string(info.param.name); });

struct NumberCase {
    const char* name;
    std::function<void(FITS&)> write;
    const char* value;
};

class FitsNumberFormat : public ::testing::TestWithParam<NumberCase> {};

// Offset 10 with length 20 is columns 11 to 30. Leading blanks are stripped, and card[29] (column
// 30) must hold the last character of the value.
TEST_P(FitsNumberFormat, ValueTextInColumns11To30) {
    const NumberCase& c = GetParam();
    const std::string card = firstCallerCard(c.write);
    std::string valueField = card.substr(10, 20);
    valueField.erase(0, valueField.find_first_not_of(' '));
    EXPECT_EQ(valueField, c.value);
    EXPECT_EQ(card[29], std::string(c.value).back()) << "value must end in column 30";
}

// Halves go up, not away from zero: 2.5 gives 3 but -2.5 gives -2, and 0.125 at two decimals gives
// 0.13. IntLimits spells the smallest int as -2147483647 - 1 because 2147483648 does not fit in an
// int literal.
INSTANTIATE_TEST_SUITE_P(
    Formats, FitsNumberFormat,
    ::testing::Values(
        NumberCase{"HalfUpAtPrecision0", [](FITS& f) { f.floatValue(2.5, "V", 0, nullptr); }, "3"},
        NumberCase{"NegativeHalfGoesUp", [](FITS& f) { f.floatValue(-2.5, "V", 0, nullptr); },
                   "-2"},
        NumberCase{"HalfUpAtPrecision2", [](FITS& f) { f.floatValue(0.125, "V", 2, nullptr); },
                   "0.13"},
        NumberCase{"TemperatureToOneDecimal",
                   [](FITS& f) { f.floatValue(-4.96, "CCD-TEMP", 1, nullptr); }, "-5.0"},
        NumberCase{"ExposureSixDecimals",
                   [](FITS& f) { f.floatValue(0.0015, "EXPTIME", 6, nullptr); }, "0.001500"},
        NumberCase{"NegativePrecisionGivesSixDecimals",
                   [](FITS& f) { f.floatValue(1.4, "V", -3, nullptr); }, "1.000000"},
        NumberCase{"NonWholeOffset", [](FITS& f) { f.floatValue(100.7, "V", 8, nullptr); },
                   "100.70000000"},
        NumberCase{"ExpUpperCase", [](FITS& f) { f.expValue(12345.678, "V", 3, nullptr); },
                   "1.235E+04"},
        NumberCase{"ExpNegativeExponent", [](FITS& f) { f.expValue(-0.00025, "V", 2, nullptr); },
                   "-2.50E-04"},
        NumberCase{"IntNegative", [](FITS& f) { f.intValue(-42, "V", nullptr); }, "-42"},
        NumberCase{"IntLimits", [](FITS& f) { f.intValue(-2147483647 - 1, "V", nullptr); },
                   "-2147483648"}),
    [](const ::testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

// BZERO is card 6; the offset is written with eight decimals.
TEST(FitsCards, BzeroCardFollowsTheOffsetSetBeforeOpen) {
    EXPECT_EQ(cardAt(fileWith([](FITS&) {}, 1, 1, 0.0), 6),
              pad80("BZERO   =           0.00000000"));
    EXPECT_EQ(cardAt(fileWith([](FITS&) {}, 1, 1, 100.7), 6),
              pad80("BZERO   =         100.70000000"));
}

// The 84-character text keeps only its first 80, dropping TAIL, and the short text is padded to a
// full card.
TEST(FitsCards, WriteHeaderTakesExactlyEightyBytesAndPadsShortText) {
    const std::string file = fileWith([](FITS& f) {
        f.writeHeader((std::string(80, 'A') + "TAIL").c_str());
        f.writeHeader("SHORT");
    });
    EXPECT_EQ(cardAt(file, kMandatory), std::string(80, 'A'));
    EXPECT_EQ(cardAt(file, kMandatory + 1), pad80("SHORT"));
}

struct FillCase {
    size_t extraCards;
    size_t headerBlocks;
};

class FitsHeaderFill : public ::testing::TestWithParam<FillCase> {};

// Every card after the caller's up to the one before END must be a COMMENT filler, and END must be
// the last card of the last header block.
TEST_P(FitsHeaderFill, CommentFillerThenEndAsLastCardOfABlock) {
    const FillCase c = GetParam();
    const std::string file = fileWith([&](FITS& f) {
        for (size_t i = 0; i < c.extraCards; ++i) f.intValue(static_cast<int>(i), "N", nullptr);
    });
    const size_t headerCards = c.headerBlocks * kCardsPerBlock;
    // A 1x1 image has 2 data bytes, padded to one whole data block.
    ASSERT_GE(file.size(), headerCards * 80 + 2880);
    const std::string filler = pad80("COMMENT");
    // The condition i + 1 < headerCards stops before the END slot.
    for (size_t i = kMandatory + c.extraCards; i + 1 < headerCards; ++i) {
        EXPECT_EQ(cardAt(file, i), filler) << "card " << i;
    }
    EXPECT_EQ(cardAt(file, headerCards - 1), pad80("END"));
    // The data block follows at once: one pixel of 0 under offset 32768 is 0x80 0x00.
    EXPECT_EQ(file.substr(headerCards * 80, 2), std::string("\x80\x00", 2));
    EXPECT_EQ(file.size(), headerCards * 80 + 2880);
}

// 8 + 27 = 35 cards, so END is card 36 and one block holds everything. 8 + 28 = 36 fills the first
// block, so the second block holds 35 fillers and END. 8 + 63 = 71 puts END at card 72.
INSTANTIATE_TEST_SUITE_P(Fill, FitsHeaderFill,
                         ::testing::Values(FillCase{0, 1},   // 8 cards, 27 fillers, END
                                           FillCase{27, 1},  // END at once, no filler
                                           FillCase{28, 2},  // a whole block of filler
                                           FillCase{63, 2}),
                         [](const ::testing::TestParamInfo<FillCase>& info) {
                             return "Extra" + std::to_string(info.param.extraCards);
                         });

}  // namespace
