#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Display stretch of a monochrome frame, in place: samples below mean - 3 sigma become
// black, above mean + 5 sigma white, the rest is scaled linearly (single-precision factor,
// truncation). The cuts actually used are returned.
struct StretchCuts {
    uint16_t min;
    uint16_t max;
};

StretchCuts stretch8(uint8_t* samples, unsigned n);
StretchCuts stretch16(uint16_t* samples, unsigned n);

// What the display shows beside the image: taken in the same passes as the stretch.
struct FrameLevels {
    StretchCuts automatic{0, 0};  // the mean - 3 sigma / mean + 5 sigma cuts
    uint64_t saturated = 0;       // samples (colour: pixels) at or above the top
    unsigned top = 0;             // the converter's top in these samples
    // Counts of a regular subsample of the raw frame (colour: of its luminance); bin i
    // holds the samples v with v >> binShift == i, so the bins cover 0..top.
    std::vector<uint32_t> histogram;
    unsigned binShift = 0;
};

struct StretchRequest {
    unsigned top = 0;        // the converter's top (4095 for a 12-bit camera); 0: the type's
    unsigned rowLength = 0;  // pixels a row, for the histogram's subsample; 0: one row
    std::optional<StretchCuts> manual;  // cuts to use instead of the automatic ones
};

// The stretch above with the display's statistics, or with cuts the user chose. A colour
// frame (red, green, blue bytes) is stretched with one pair of cuts for all three
// channels, taken from its luminance, so that white balance is kept.
StretchCuts stretch8(uint8_t* samples, unsigned n, const StretchRequest& request,
                     FrameLevels* levels);
StretchCuts stretch16(uint16_t* samples, unsigned n, const StretchRequest& request,
                      FrameLevels* levels);
StretchCuts stretchColour(uint8_t* rgb, unsigned pixels, const StretchRequest& request,
                          FrameLevels* levels);

#if defined(__x86_64__) && defined(__GNUC__)
// Whether this CPU runs the hand-vectorised AVX-512BW passes (the stretch's and the focus
// measure's); asked once.
bool hasAvx512bw();
#endif

// The luminance of a red, green, blue pixel, as the colour stretch takes its cuts from it.
inline uint8_t luminanceOf(const uint8_t* rgb) {
    constexpr uint32_t kRedWeight = 77;  // in 256ths
    constexpr uint32_t kGreenWeight = 150;
    constexpr uint32_t kBlueWeight = 29;
    constexpr unsigned kWeightBits = 8;
    return uint8_t((kRedWeight * rgb[0] + kGreenWeight * rgb[1] + kBlueWeight * rgb[2]) >>
                   kWeightBits);
}
