/*
 * Keeps its own copy of a camera frame's bytes and reads pixel values and sensor positions from
 * it. copyOf copies the Frame, then points its data at the copy's own buffer.
 */
#include "app/RawFrame.h"

#include <cstring>

namespace {
constexpr unsigned kColourBpp = 24;
constexpr unsigned kMonoBpp = 16;
}  // namespace

std::shared_ptr<RawFrame> RawFrame::copyOf(const Frame& frame, std::shared_ptr<RawFrame> spare) {
    std::shared_ptr<RawFrame> copy = spare ? std::move(spare) : std::make_shared<RawFrame>();
    copy->frame_ = frame;
    // A spare's buffer is reused; resize keeps its existing allocation when the new frame is no
    // larger.
    copy->pixels_.resize(frame.bytes);
    if (frame.bytes != 0) std::memcpy(copy->pixels_.data(), frame.data, frame.bytes);
    copy->frame_.data = copy->pixels_.data();
    return copy;
}

RawFrame::SensorPoint RawFrame::sensorPoint(int x, int y) const {
    const int column = frame_.flipX ? int(frame_.w) - 1 - x : x;
    const int row = frame_.flipY ? int(frame_.h) - 1 - y : y;
    // Example: in a mirrored frame 100 wide, x 0 becomes column 99. With startX 10 and bin 2, that
    // is sensor x (10 + 99) * 2 = 218.
    return {(frame_.startX + column) * frame_.bin, (frame_.startY + row) * frame_.bin};
}

unsigned RawFrame::value(int x, int y) const {
    const size_t at = size_t(y) * frame_.w + size_t(x);
    // 16-bit mono is read as samples; 24-bit as three bytes per pixel, taking the middle one; any
    // other depth as one byte per pixel.
    if (frame_.bpp == kMonoBpp) return samples()[at];
    if (frame_.bpp == kColourBpp) return pixels_[at * 3 + 1];
    return pixels_[at];
}

std::string RawFrame::valueText(int x, int y) const {
    if (frame_.bpp != kColourBpp) return std::to_string(value(x, y));
    const uint8_t* p = pixels_.data() + (size_t(y) * frame_.w + size_t(x)) * 3;
    return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]);
}
