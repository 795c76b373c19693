// One filled frame as the camera made it: the pixels and the geometry they were read
// with. Everything downstream of the camera (statistics, stretch, display, files, focus
// measure, recording) takes this record and never the camera's current geometry, which
// the interface may change while a frame is on its way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

struct Frame {
    // w x h pixels of bpp bits (8: one byte, 16: one host-order sample, 24: three bytes
    // red, green, blue), rows without gaps. Owned by the camera: valid until its next
    // exposure, video start or close, on the thread that runs the acquisition.
    uint8_t* data = nullptr;
    unsigned w = 0;
    unsigned h = 0;
    unsigned bpp = 0;
    size_t bytes = 0;  // w * h * bpp / 8 (never more than the buffer holds)
    // What the pixels mean: the sensor's bits per sample (12 or 16), the binning, and where
    // the read-out region starts on the binned sensor; the mirroring the camera applied.
    unsigned bitDepth = 0;
    int bin = 1;
    int startX = 0;
    int startY = 0;
    bool flipX = false;
    bool flipY = false;
    // A colour camera's raw samples: the colour-filter mosaic of the sensor's first pixel
    // (0 RGGB, 1 BGGR, 2 GRBG, 3 GBRG); -1 when the pixels are not a mosaic.
    int bayerPattern = -1;
    // When the exposure (or, for video, the frame's arrival) began, in UTC.
    std::chrono::system_clock::time_point start{};

    bool empty() const { return data == nullptr || bytes == 0; }
    size_t pixels() const { return size_t(w) * h; }
    uint16_t* samples() const { return reinterpret_cast<uint16_t*>(data); }
};
