#pragma once

#include <cstddef>
#include <cstdint>

// Display stretch of a monochrome frame, in place: samples below mean - 3 sigma become
// black, above mean + 5 sigma white, the rest is scaled linearly (single-precision factor,
// truncation). The cuts actually used are returned.
struct StretchCuts {
    uint16_t min;
    uint16_t max;
};

StretchCuts stretch8(uint8_t* samples, unsigned n);
StretchCuts stretch16(uint16_t* samples, unsigned n);
