/*
 * Turns a raw colour-filter mosaic into packed 8-bit triples, filling each pixel's missing colours
 * from the mean of its 3x3 neighbours. White balance is applied in fixed point. The returned frame
 * has the mosaic's geometry, but its data points into the caller's vector, so it is valid only
 * while that vector is neither resized nor destroyed.
 */
#include "app/Debayer.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr unsigned kColours = 3;
constexpr unsigned kTwelveBitShift = 4;
constexpr unsigned kSixteenBitShift = 8;
constexpr uint32_t kTop = 255;
constexpr unsigned kFactorShift = 8;  // factors in 1/256
constexpr double kMaxFactor = 64.0;   // keeps sample x factor within 32 bits

// Clamps to 0..64 and scales to steps of 1/256: 1.5 becomes 384, and 1.0 becomes 256, the fixed
// green factor.
uint32_t fixedFactor(double factor) {
    return static_cast<uint32_t>(
        std::lround(std::clamp(factor, 0.0, kMaxFactor) * double(1U << kFactorShift)));
}

}  // namespace

Frame Debayer::toRgb24(const Frame& mosaic, const BayerMosaic& filters,
                       std::vector<uint8_t>* pixels, Balance balance) {
    Frame rgb = mosaic;
    rgb.bpp = 24;
    rgb.bayerPattern = -1;
    rgb.bytes = mosaic.pixels() * kColours;
    // The vector is resized before the empty check, so even an empty mosaic returns a frame whose
    // data points into the caller's vector.
    pixels->resize(rgb.bytes);
    rgb.data = pixels->data();
    if (mosaic.empty()) return rgb;

    // One shift undoes both the converter's range and the 1/256 factor. A 12-bit sample of 2048
    // under red 1.5 gives 2048 x 384 >> 12 = 192; under green it gives 2048 x 256 >> 12 = 128.
    const unsigned shift =
        (mosaic.bitDepth == 12 ? kTwelveBitShift : kSixteenBitShift) + kFactorShift;
    // Index 0 carries the red balance, index 2 the blue, and index 1 stays at 1.0.
    const uint32_t factor[kColours] = {fixedFactor(balance.red), 1U << kFactorShift,
                                       fixedFactor(balance.blue)};
    const uint16_t* in = mosaic.samples();
    const unsigned w = mosaic.w;
    const unsigned h = mosaic.h;
    uint8_t* out = pixels->data();
    for (unsigned y = 0; y < h; ++y) {
        // The window is clamped at the frame edges, so a corner pixel averages over a 2x2 block
        // instead of 3x3.
        const unsigned y0 = y == 0 ? 0 : y - 1;
        const unsigned y1 = std::min(h - 1, y + 1);
        for (unsigned x = 0; x < w; ++x) {
            const unsigned x0 = x == 0 ? 0 : x - 1;
            const unsigned x1 = std::min(w - 1, x + 1);
            uint32_t sum[kColours] = {0, 0, 0};
            uint32_t count[kColours] = {0, 0, 0};
            for (unsigned ny = y0; ny <= y1; ++ny)
                for (unsigned nx = x0; nx <= x1; ++nx) {
                    const unsigned c = filters.colour(nx, ny);
                    sum[c] += in[size_t(ny) * w + nx];
                    ++count[c];
                }
            // The pixel's own colour is its own sample; a frame too small to hold every
            // colour around a pixel gives 0 for the missing one.
            const unsigned own = filters.colour(x, y);
            sum[own] = in[size_t(y) * w + x];
            count[own] = 1;
            for (unsigned c = 0; c < kColours; ++c) {
                const uint32_t mean = count[c] == 0 ? 0 : sum[c] / count[c];
                *out++ = static_cast<uint8_t>(std::min(kTop, (mean * factor[c]) >> shift));
            }
        }
    }
    return rgb;
}
