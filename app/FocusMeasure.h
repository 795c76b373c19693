#pragma once

#include <cstdint>
#include <optional>

#include "devices/Frame.h"

// How sharp the stars of a frame are: the stars found, and the median full width at half
// maximum and half-flux radius of those bright enough to measure, in image pixels. The
// width comes from a Gaussian fitted to each star's core (so a faint halo does not widen
// it); the half-flux radius is the flux-weighted mean distance from the star's centre.
struct FocusFigures {
    int stars = 0;     // detections above the noise
    int measured = 0;  // stars unsaturated and bright enough for a width
    double fwhm = 0;   // 0 when none was measured
    double hfr = 0;
};

struct FocusArea {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

// Measures a frame (8 or 16 bits per pixel, or colour through its luminance); `area`
// limits it to a box (one star the user marked). `top` is the converter's top: stars that
// reach it are counted but not measured.
FocusFigures measureFocus(const Frame& frame, unsigned top, std::optional<FocusArea> area = {});
