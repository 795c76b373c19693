#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/Frame.h"

// A copy of a frame as the camera delivered it, kept beside the stretched one on screen:
// the pixel read-out and the focus aid look at the raw samples. Never changed once made,
// so it can be shared with another thread.
class RawFrame {
  public:
    // A copy of `frame`, made in `spare` when given (its earlier contents are lost).
    static std::shared_ptr<RawFrame> copyOf(const Frame& frame, std::shared_ptr<RawFrame> spare);

    // The geometry of the frame (its data points at this copy's pixels).
    const Frame& frame() const { return frame_; }
    const uint8_t* pixels() const { return pixels_.data(); }
    const uint16_t* samples() const { return reinterpret_cast<const uint16_t*>(pixels_.data()); }

    // Where image pixel (x, y) lies on the sensor, in unbinned pixels from the sensor's
    // top left corner (the first of the binned pixels), undoing the camera's mirroring.
    struct SensorPoint {
        int x;
        int y;
    };
    SensorPoint sensorPoint(int x, int y) const;
    // The raw value at (x, y) as text: one number, or "r g b" for colour.
    std::string valueText(int x, int y) const;
    // The raw value at (x, y); for colour the green sample.
    unsigned value(int x, int y) const;

  private:
    Frame frame_;
    std::vector<uint8_t> pixels_;
};
