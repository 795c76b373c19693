// Colour pixels from a raw colour-filter mosaic, for the screen and the JPEG: each pixel's
// missing colours are the mean of the neighbours (3x3) under that colour's filter, and the
// samples are brought to the 8 bits a colour pixel of the display has.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/BayerMosaic.h"
#include "devices/Frame.h"

class Debayer {
  public:
    // Factors on red and blue against green: the white balance of the colour picture (the
    // camera applies its own only to the colour pictures it makes itself, not to the mosaic).
    struct Balance {
        double red = 1.0;
        double blue = 1.0;
    };

    // A 24-bit (red, green, blue) frame of the same geometry and start time as the 16-bit
    // `mosaic`, its pixels in `pixels` (resized). Samples of a 12-bit converter (0..4095)
    // and of a 16-bit one are both scaled to 0..255.
    static Frame toRgb24(const Frame& mosaic, const BayerMosaic& filters,
                         std::vector<uint8_t>* pixels, Balance balance);
    static Frame toRgb24(const Frame& mosaic, const BayerMosaic& filters,
                         std::vector<uint8_t>* pixels) {
        return toRgb24(mosaic, filters, pixels, Balance{});
    }
};
