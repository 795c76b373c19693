// Colour pixels from a raw colour-filter mosaic: each colour comes from the samples under
// its own filter, at every pixel (edges and corners included), whatever the pattern.
#include <gtest/gtest.h>

#include <vector>

#include "app/Debayer.h"

namespace {

constexpr unsigned kW = 6;
constexpr unsigned kH = 5;  // odd: the last row starts the pattern again

// A mosaic whose samples under red, green and blue filters hold the given values, so that
// a right interpolation gives the same colour at every pixel.
std::vector<uint16_t> flatMosaic(const BayerMosaic& filters, const uint16_t (&values)[3]) {
    std::vector<uint16_t> samples(size_t(kW) * kH);
    for (unsigned y = 0; y < kH; ++y)
        for (unsigned x = 0; x < kW; ++x) samples[y * kW + x] = values[filters.colour(x, y)];
    return samples;
}

}  // namespace

TEST(Debayer, EveryPixelGetsTheColoursOfItsFilters) {
    struct Case {
        int pattern;
        int startX;
        bool flipY;
        unsigned bitDepth;
        uint16_t values[3];  // red, green, blue samples
    };
    const Case cases[] = {
        {0, 0, false, 16, {0x4000, 0x8000, 0xC000}}, {0, 1, false, 16, {0x4000, 0x8000, 0xC000}},
        {1, 0, true, 16, {0xC000, 0x1000, 0x4000}},  {2, 3, true, 16, {0x8000, 0x4000, 0xFFFF}},
        {3, 0, false, 12, {0x0400, 0x0800, 0x0C00}},
    };
    for (const Case& c : cases) {
        Frame mosaic;
        mosaic.w = kW;
        mosaic.h = kH;
        mosaic.bpp = 16;
        mosaic.bitDepth = c.bitDepth;
        mosaic.bayerPattern = c.pattern;
        mosaic.startX = c.startX;
        mosaic.flipY = c.flipY;
        BayerMosaic filters;
        ASSERT_TRUE(BayerMosaic::of(mosaic, &filters));
        std::vector<uint16_t> samples = flatMosaic(filters, c.values);
        mosaic.data = reinterpret_cast<uint8_t*>(samples.data());
        mosaic.bytes = samples.size() * 2;

        std::vector<uint8_t> pixels;
        const Frame rgb = Debayer::toRgb24(mosaic, filters, &pixels);
        ASSERT_EQ(rgb.bpp, 24U);
        ASSERT_EQ(rgb.w, kW);
        ASSERT_EQ(rgb.h, kH);
        ASSERT_EQ(rgb.bytes, size_t(kW) * kH * 3);
        EXPECT_EQ(rgb.bayerPattern, -1) << "colour pixels are no mosaic";
        const unsigned shift = c.bitDepth == 12 ? 4 : 8;
        for (size_t i = 0; i < rgb.pixels(); ++i)
            for (unsigned k = 0; k < 3; ++k)
                ASSERT_EQ(rgb.data[i * 3 + k], c.values[k] >> shift)
                    << "pattern " << c.pattern << " pixel " << i << " colour " << k;
    }
}

TEST(Debayer, APointOfLightUnderOneFilterStaysThatColour) {
    Frame mosaic;
    mosaic.w = kW;
    mosaic.h = kH;
    mosaic.bpp = 16;
    mosaic.bitDepth = 16;
    mosaic.bayerPattern = 0;  // RGGB: pixel (2, 2) is red
    BayerMosaic filters;
    ASSERT_TRUE(BayerMosaic::of(mosaic, &filters));
    std::vector<uint16_t> samples(size_t(kW) * kH, 0);
    samples[2 * kW + 2] = 0xFF00;
    mosaic.data = reinterpret_cast<uint8_t*>(samples.data());
    mosaic.bytes = samples.size() * 2;
    std::vector<uint8_t> pixels;
    const Frame rgb = Debayer::toRgb24(mosaic, filters, &pixels);
    const uint8_t* centre = rgb.data + (2 * kW + 2) * 3;
    EXPECT_EQ(centre[0], 0xFF);
    EXPECT_EQ(centre[1], 0);
    EXPECT_EQ(centre[2], 0);
    // Its neighbour under a green filter takes a share of its red, no green or blue.
    const uint8_t* right = rgb.data + (2 * kW + 3) * 3;
    EXPECT_GT(right[0], 0);
    EXPECT_EQ(right[1], 0);
    EXPECT_EQ(right[2], 0);
}

TEST(Debayer, WhiteBalanceScalesRedAndBlueAgainstGreen) {
    struct Case {
        Debayer::Balance balance;
        uint8_t red, green, blue;  // from samples 0x4000 under every filter
    };
    const Case cases[] = {
        {{1.0, 1.0}, 0x40, 0x40, 0x40},
        {{2.0, 0.5}, 0x80, 0x40, 0x20},
        {{8.0, 0.0}, 0xFF, 0x40, 0x00},  // clipped at the top, not wrapped
    };
    for (const Case& c : cases) {
        Frame mosaic;
        mosaic.w = kW;
        mosaic.h = kH;
        mosaic.bpp = 16;
        mosaic.bitDepth = 16;
        mosaic.bayerPattern = 0;
        BayerMosaic filters;
        ASSERT_TRUE(BayerMosaic::of(mosaic, &filters));
        std::vector<uint16_t> samples = flatMosaic(filters, {0x4000, 0x4000, 0x4000});
        mosaic.data = reinterpret_cast<uint8_t*>(samples.data());
        mosaic.bytes = samples.size() * 2;
        std::vector<uint8_t> pixels;
        const Frame rgb = Debayer::toRgb24(mosaic, filters, &pixels, c.balance);
        for (size_t i = 0; i < rgb.pixels(); ++i) {
            ASSERT_EQ(rgb.data[i * 3], c.red) << "red factor " << c.balance.red;
            ASSERT_EQ(rgb.data[i * 3 + 1], c.green);
            ASSERT_EQ(rgb.data[i * 3 + 2], c.blue) << "blue factor " << c.balance.blue;
        }
    }
}
