// A deterministic piece of sky in front of one simulated sensor: stars with seeing-sized
// profiles, a slightly graded sky background, and the sensor's hot pixels.
//
// render() paints the light that reaches each pixel of a read-out region (electrons per
// second, summed over the binned sensor pixels). Nothing here is random per frame: the
// frame noise is added by FrameSynth.
#pragma once

#include <cstdint>
#include <vector>

#include "SimConfig.h"

namespace kolvisim {

// How samples are laid out in a rendered plane.
enum class Layout {
    kMono,   // one sample a pixel, the whole light
    kBayer,  // one sample a pixel, the light of the pixel's RGGB colour filter
    kBGR     // three samples a pixel: blue, green, red
};

struct Region {
    int width = 0;   // binned pixels
    int height = 0;  // binned pixels
    int bin = 1;
    int startX = 0;  // binned pixels
    int startY = 0;  // binned pixels
};

struct HotPixel {
    int x = 0;  // sensor pixel
    int y = 0;
    float factor = 0.0F;  // extra dark current, in multiples of the normal dark current
};

class StarField {
  public:
    explicit StarField(const CameraSpec& model);

    // Fills out (width x height x channels samples) with electrons per second.
    void render(const Region& region, Layout layout, float* out) const;
    // The hot pixels that fall into the region, as pixel indexes (row * width + column)
    // with their factors.
    std::vector<std::pair<size_t, float>> hotPixelsIn(const Region& region) const;

    size_t starCount() const { return stars_.size(); }

  private:
    struct Star {
        float x = 0.0F;  // sensor pixels, centre of the profile
        float y = 0.0F;
        float flux = 0.0F;                     // electrons per second over the whole profile
        float colour[3] = {1.0F, 1.0F, 1.0F};  // blue, green, red response
    };

    struct Galaxy {
        Star star;
        double sigmaX = 1.0;
        double sigmaY = 1.0;
    };

    std::vector<Star> stars_;
    std::vector<Galaxy> galaxies_;
    std::vector<HotPixel> hot_;
    double sigma_ = 1.0;  // core profile, sensor pixels
    double sky_ = 0.0;
    int width_ = 0;
    int height_ = 0;

    void renderSky(const Region& region, Layout layout, float* out) const;
    void addProfile(const Star& star, double flux, double sigmaX, double sigmaY,
                    const Region& region, Layout layout, float* out) const;
};

}  // namespace kolvisim
