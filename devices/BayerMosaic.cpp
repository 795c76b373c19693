#include "devices/BayerMosaic.h"

namespace {

constexpr int kPatterns = 4;
using Cells = std::array<BayerMosaic::Colour, 4>;
constexpr BayerMosaic::Colour R = BayerMosaic::kRed;
constexpr BayerMosaic::Colour G = BayerMosaic::kGreen;
constexpr BayerMosaic::Colour B = BayerMosaic::kBlue;
// The SDK's pattern numbers, row by row from the sensor's first pixel.
constexpr Cells kSensorCells[kPatterns] = {{R, G, G, B}, {B, G, G, R}, {G, R, B, G}, {G, B, R, G}};

// Parity of the binned sensor column (or row) under the frame's first pixel: the region's
// start, or its far end when the camera mirrored that axis.
unsigned firstParity(int start, unsigned size, bool mirrored) {
    const long long first = mirrored ? static_cast<long long>(start) + size - 1 : start;
    return static_cast<unsigned>(first & 1);
}

}  // namespace

bool BayerMosaic::of(const Frame& frame, BayerMosaic* mosaic) {
    if (frame.bayerPattern < 0 || frame.bayerPattern >= kPatterns) return false;
    const Cells& sensor = kSensorCells[frame.bayerPattern];
    const unsigned px = firstParity(frame.startX, frame.w, frame.flipX);
    const unsigned py = firstParity(frame.startY, frame.h, frame.flipY);
    // Mirroring reverses the order within an axis, but a 2-cycle read backwards from a
    // given parity is the same as read forwards from it.
    for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 2; ++x)
            mosaic->cells_[y * 2 + x] = sensor[((py + y) & 1U) * 2 + ((px + x) & 1U)];
    return true;
}

std::string BayerMosaic::name() const {
    static constexpr char kLetters[] = {'R', 'G', 'B'};
    std::string text;
    for (const Colour c : cells_) text += kLetters[c];
    return text;
}
