// The cards of a saved exposure built from plain observation values: the program's own
// cards byte for byte in their order, then the standard keywords.
#include <gtest/gtest.h>

#include "FitsTestSupport.h"
#include "fits/FITS.h"
#include "fits/ObservationCards.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr std::time_t kOpened = 1797368645;  // 2026-12-15 21:04:05 UTC

// The values are chosen so that each card's formatting shows in the expected text: -4.96 must
// print as -5.0, 37.9 percent as 37 (cut, not rounded), and the apostrophe in the comment must
// come out doubled.
Observation sample() {
    Observation obs;
    obs.opened = kOpened;
    obs.exptime = 1.5;
    obs.bin = 2;
    obs.startX = 10;
    obs.startY = 20;
    obs.w = 640;
    obs.h = 480;
    obs.gain = 120;
    obs.offset = 30;
    obs.temperature = -4.96;
    obs.coolerPercent = 37.9;
    obs.filter = "Ha 7nm";
    obs.object = "M 42";
    obs.comment = "it's clear";
    obs.software = "Version 0.1.0 (abc1234)";
    // The start lies two seconds and 345 ms before `opened`, so DATE-OBS, taken from the start
    // with milliseconds, differs visibly from UT-TIME, taken from `opened` in whole seconds.
    obs.start = system_clock::from_time_t(kOpened - 2) + milliseconds(345);
    obs.instrument = "Kolvi 178MM";
    return obs;
}

// The header cards written for `obs`, after the eight mandatory ones.
std::vector<std::string> cardsOf(const Observation& obs) {
    // Writes a real one-pixel, one-plane file through the FITS writer, with the observation cards
    // between open and endHeader, then reads the cards back from disk.
    TempDir dir;
    auto fits = FITS::initWithBase("qv", 1, 1);
    // On any failure the result is empty, so the size assertions in the tests fail instead of
    // indexing past the end.
    if (!fits || !fits->open("c.fits", {dir.path()})) return {};
    writeObservationCards(*fits, obs);
    fits->endHeader();
    const uint16_t px = 0;
    fits->writeData(&px);
    fits->close(0);
    const std::string bytes = readFile(dir.file("c.fits"));
    std::vector<std::string> cards;
    for (size_t i = 8; i * 80 < bytes.size(); ++i) {
        const std::string card = cardAt(bytes, i);
        // The scan stops at the first COMMENT card with no equals sign, so free-text commentary is
        // left out. The observation's own COMMENT = '...' card has one and is kept.
        if (card.rfind("COMMENT ", 0) == 0 && card.find('=') == std::string::npos) break;
        cards.push_back(card);
    }
    return cards;
}

// Card texts in the writer's layout: key in columns 1-8, a number ending in column 30, a
// string from column 11, a comment from column 42.
std::string key(const char* k) {
    // Pads the key to 8 characters and adds "= ", so a value starts in column 11.
    return padTo(k, 8) + "= ";
}
std::string withComment(const std::string& text, const char* comment) {
    // The text is padded to 39 characters, so the slash lands in column 40 and the comment text
    // starts in column 42.
    return comment == nullptr ? pad80(text) : pad80(padTo(text, 39) + "/ " + comment);
}
std::string num(const char* k, const std::string& value, const char* comment = nullptr) {
    // Right-aligns the value to end in column 30: "1.500000" has 8 characters, so the key part is
    // padded to 22 and the value fills columns 23 to 30.
    return withComment(padTo(key(k), 30 - value.size()) + value, comment);
}
std::string str(const char* k, const std::string& value, const char* comment = nullptr) {
    // The opening quote sits in column 11; the value is inserted as given, so doubled apostrophes
    // must already be in `value`.
    return withComment(key(k) + "'" + value + "'", comment);
}

}  // namespace

TEST(ObservationCards, OwnCardsComeFirstInTheirOrderAndLayout) {
    const std::vector<std::string> cards = cardsOf(sample());
    const std::vector<std::string> expected = {
        str("UT-DATE", "2026-12-15", "UT date"),
        str("UT-TIME", "21:04:05", "UT time"),
        num("EXPTIME", "1.500000", "[seconds]"),
        num("BINNING", "2"),
        str("WINDOW", "[11:650,21:500]"),
        num("CCD-GAIN", "120", "0..600"),
        num("CCD-OFFS", "30", "0..100"),
        num("CCD-TEMP", "-5.0", "CCD temperature [C]"),
        num("CCD-COOL", "37", "CCD cooler [percent]"),
        str("FILTER", "Ha 7nm", "filter name"),
        str("OBJECT", "M 42"),
        str("COMMENT", "it''s clear"),
        str("SOFTWARE", "Version 0.1.0 (abc1234)"),
    };
    // Only the leading own cards are compared here; the standard keywords after them are checked
    // in the next test.
    ASSERT_GE(cards.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(cards[i], expected[i]) << i;
}

TEST(ObservationCards, StandardKeywordsFollowTheOwnCards) {
    Observation obs = sample();
    obs.setTemp = -10.0;
    obs.frameType = FrameType::kDark;
    obs.pixelSize = 2.4;
    const std::vector<std::string> cards = cardsOf(obs);
    const std::vector<std::string> expected = {
        str("DATE-OBS", "2026-12-15T21:04:03.345", "UTC start of the exposure"),
        str("INSTRUME", "Kolvi 178MM", "camera model"),
        num("XBINNING", "2", "binning factor in x"),
        num("YBINNING", "2", "binning factor in y"),
        num("GAIN", "120", "sensor gain"),
        num("OFFSET", "30", "sensor offset"),
        num("SET-TEMP", "-10.0", "cooler set-point [C]"),
        str("IMAGETYP", "Dark Frame", "type of frame"),
        num("XPIXSZ", "4.80", "pixel width [um], binned"),
        num("YPIXSZ", "4.80", "pixel height [um], binned"),
        str("ROWORDER", "TOP-DOWN", "first row is the top of the image"),
    };
    // Exactly the 13 own cards of the sample, with FILTER present, followed by the 11 standard
    // cards, so nothing extra may appear.
    ASSERT_EQ(cards.size(), 13 + expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(cards[13 + i], expected[i]) << i;
}

TEST(ObservationCards, OptionalCardsAreLeftOutWithoutTheirValues) {
    Observation obs = sample();
    obs.filter.reset();
    obs.instrument.clear();
    const std::vector<std::string> cards = cardsOf(obs);
    for (const std::string& card : cards) {
        // The trailing space in "FILTER " limits the match to the key FILTER itself.
        for (const char* key : {"FILTER ", "INSTRUME", "SET-TEMP", "XPIXSZ", "BAYERPAT"})
            EXPECT_NE(card.rfind(key, 0), 0U) << card;
    }
    // FILTER is gone from the own cards (13 to 12). Of the 11 standard cards, INSTRUME, SET-TEMP,
    // XPIXSZ and YPIXSZ are gone, which leaves 7.
    EXPECT_EQ(cards.size(), 12U + 7U);
}

TEST(ObservationCards, BayerCardsOfARawColourFrame) {
    Observation obs = sample();
    obs.bayerPattern = "GBRG";
    const std::vector<std::string> cards = cardsOf(obs);
    ASSERT_GE(cards.size(), 3U);
    // The pattern is named from the first pixel, so the offsets some readers apply are 0.
    EXPECT_EQ(cards[cards.size() - 3],
              str("BAYERPAT", "GBRG", "colour filters from the first pixel"));
    // The Bayer cards are the last three cards, after the standard keywords.
    EXPECT_EQ(cards[cards.size() - 2], num("XBAYROFF", "0", "pattern starts at the first column"));
    EXPECT_EQ(cards[cards.size() - 1], num("YBAYROFF", "0", "pattern starts at the first row"));
}

TEST(ObservationCards, TextsAreMadeAscii) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Each multi-byte sequence in the input becomes a single '?', a tab becomes a space, and an
    // empty text stays empty.
    for (const Case& c : {Case{"M 42", "M 42"},
                          Case{"N\xC3\xA9"
                               "buleuse",
                               "N?buleuse"},
                          Case{"\xE2\x98\x85 star", "? star"}, Case{"tab\there", "tab here"},
                          Case{"\xF0\x9F\x94\xAD", "?"}, Case{"", ""}}) {
        EXPECT_EQ(headerAscii(c.in), c.out) << c.in;
    }
    Observation obs = sample();
    obs.object = "Orion \xE2\x80\x93 M 42";
    const std::vector<std::string> cards = cardsOf(obs);
    // Index 10 is the OBJECT card in the own-card order checked above.
    EXPECT_EQ(cards[10], str("OBJECT", "Orion ? M 42"));
}

TEST(ObservationCards, DateObsHasMilliseconds) {
    struct Case {
        int64_t ms;
        const char* text;
    };
    for (const Case& c :
         {Case{0, "1970-01-01T00:00:00.000"}, Case{1999, "1970-01-01T00:00:01.999"},
          Case{-1, "1969-12-31T23:59:59.999"}, Case{1797368645123, "2026-12-15T21:04:05.123"}}) {
        EXPECT_EQ(isoMilliseconds(system_clock::time_point(milliseconds(c.ms))), c.text);
    }
}

TEST(ObservationCards, FrameTypeNames) {
    EXPECT_STREQ(imageTypeName(FrameType::kLight), "Light Frame");
    EXPECT_STREQ(imageTypeName(FrameType::kDark), "Dark Frame");
    EXPECT_STREQ(imageTypeName(FrameType::kFlat), "Flat Field");
    EXPECT_STREQ(imageTypeName(FrameType::kBias), "Bias Frame");
}
