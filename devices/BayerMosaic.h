// The colour-filter mosaic of a raw colour frame as seen from the frame's own pixels: the
// sensor's 2x2 pattern moved by where the read-out region starts and turned by the
// camera's mirroring. Files name it by the first pixel's pattern, and the display uses it
// to interpolate the colours.
#pragma once

#include <array>
#include <string>

#include "devices/Frame.h"

class BayerMosaic {
  public:
    enum Colour { kRed = 0, kGreen = 1, kBlue = 2 };

    // The mosaic of `frame`, whose bayerPattern names the sensor's pattern (0 RGGB, 1 BGGR,
    // 2 GRBG, 3 GBRG); none for a frame that is not a mosaic.
    static bool of(const Frame& frame, BayerMosaic* mosaic);

    // The colour filter over frame pixel (x, y).
    Colour colour(unsigned x, unsigned y) const { return cells_[(y & 1U) * 2 + (x & 1U)]; }
    // The four filters from the frame's first pixel, row by row ("RGGB", "GBRG", ...).
    std::string name() const;

  private:
    std::array<Colour, 4> cells_{};
};
