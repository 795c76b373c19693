// Readers of two-dimensional 16- or 32-bit integer FITS images, with BSCALE/BZERO applied
// and an optional TRIMSEC/DATASEC section cut out.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Parses the primary header of `f` (positioned at its start) and leaves it positioned after
// the last header block. Returns 1 when END was seen, bitpix is not 0 and both axes are
// above 0; else 0. Section values the header does not give are 0.
int fits_read_header(FILE* f, int* bitpix, int* naxis1, int* naxis2, double* bzero, double* bscale,
                     int* x1, int* x2, int* y1, int* y2);

// Each returns width x height pixels, row after row, allocated with malloc() and freed by
// the caller with free(); NULL when the file cannot be read as such an image. With `trim`
// non-zero and a complete section in the header, the result is that section.
uint16_t* fits_load16(const char* path, int* width, int* height, int trim);
int32_t* fits_load32(const char* path, int* width, int* height, int trim);
float* fits_load4(const char* path, int* width, int* height, int trim);

#ifdef __cplusplus
}
#endif
