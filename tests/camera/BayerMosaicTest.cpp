// The colour filters of a raw colour frame, seen from the frame's own pixels: moved by the
// sub-window's start and turned by the camera's mirroring.
#include <gtest/gtest.h>

#include "devices/BayerMosaic.h"

namespace {

struct Case {
    const char* what;
    int sensor;  // the SDK's number: 0 RGGB, 1 BGGR, 2 GRBG, 3 GBRG
    int startX;
    int startY;
    unsigned w;
    unsigned h;
    bool flipX;
    bool flipY;
    const char* pattern;  // from the frame's first pixel
};

// Fields not set here keep the defaults of Frame.
Frame frameOf(const Case& c) {
    Frame f;
    f.bayerPattern = c.sensor;
    f.startX = c.startX;
    f.startY = c.startY;
    f.w = c.w;
    f.h = c.h;
    f.flipX = c.flipX;
    f.flipY = c.flipY;
    return f;
}

}  // namespace

// An odd start column swaps the pattern's columns (RGGB becomes GRBG), and an odd start row swaps
// its rows (RGGB becomes GBRG). When mirrored, the first pixel is the last sensor column or row,
// start + size - 1. With start 0 and width 640 that is column 639, which is odd, so the columns
// swap. With start 1 it is column 640, which is even, so RGGB stays; height 481 likewise ends on
// even row 480. For the GRBG sensor, start 2 and height 64 end on odd row 65, so the rows swap to
// BGGR.
TEST(BayerMosaic, PatternFollowsTheSubWindowAndTheMirroring) {
    const Case cases[] = {
        {"full frame", 0, 0, 0, 640, 480, false, false, "RGGB"},
        {"window from an odd column", 0, 101, 0, 320, 240, false, false, "GRBG"},
        {"window from an odd row", 0, 0, 7, 320, 240, false, false, "GBRG"},
        {"odd column and row", 0, 1, 1, 320, 240, false, false, "BGGR"},
        {"mirrored in x, even width", 0, 0, 0, 640, 480, true, false, "GRBG"},
        {"mirrored in y, even height", 0, 0, 0, 640, 480, false, true, "GBRG"},
        {"mirrored both ways", 0, 0, 0, 640, 480, true, true, "BGGR"},
        {"odd start mirrored in x: ends on an even column", 0, 1, 0, 640, 480, true, false, "RGGB"},
        {"odd height mirrored in y", 0, 0, 0, 640, 481, false, true, "RGGB"},
        {"BGGR sensor, odd column", 1, 3, 0, 64, 64, false, false, "GBRG"},
        {"GRBG sensor, mirrored in y", 2, 0, 2, 64, 64, false, true, "BGGR"},
        {"GBRG sensor, odd row and column", 3, 5, 9, 64, 64, false, false, "GRBG"},
    };
    for (const Case& c : cases) {
        BayerMosaic mosaic;
        ASSERT_TRUE(BayerMosaic::of(frameOf(c), &mosaic)) << c.what;
        EXPECT_EQ(mosaic.name(), c.pattern) << c.what;
    }
}

// Start column 1 gives GRBG. A pixel's colour depends only on its coordinates modulo 2, so (5,2)
// acts as (1,0), red, and (6,7) acts as (0,1), blue.
TEST(BayerMosaic, ColourOfEachPixelRepeatsEveryTwoPixels) {
    BayerMosaic mosaic;
    ASSERT_TRUE(BayerMosaic::of(frameOf({"", 0, 1, 0, 8, 8, false, false, ""}), &mosaic));
    // GRBG from the first pixel.
    EXPECT_EQ(mosaic.colour(0, 0), BayerMosaic::kGreen);
    EXPECT_EQ(mosaic.colour(1, 0), BayerMosaic::kRed);
    EXPECT_EQ(mosaic.colour(0, 1), BayerMosaic::kBlue);
    EXPECT_EQ(mosaic.colour(1, 1), BayerMosaic::kGreen);
    EXPECT_EQ(mosaic.colour(5, 2), BayerMosaic::kRed);
    EXPECT_EQ(mosaic.colour(6, 7), BayerMosaic::kBlue);
}

TEST(BayerMosaic, FramesThatAreNoMosaicHaveNone) {
    // Both values lie outside the four patterns 0 to 3, so of reports no mosaic.
    for (const int pattern : {-1, 4}) {
        Frame f;
        f.bayerPattern = pattern;
        BayerMosaic mosaic;
        EXPECT_FALSE(BayerMosaic::of(f, &mosaic)) << pattern;
    }
}
