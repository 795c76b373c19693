/*
 * Builds a fixed random sky for one camera from its seed: stars with a spread of magnitudes and
 * colours, a few elongated galaxies and hot pixels, all placed in unbinned sensor coordinates.
 * render() fills a float buffer of electrons per second for a region, bin and layout, first a sky
 * level with a linear gradient, then each source's light integrated over each pixel as a Gaussian.
 * hotPixelsIn() lists the hot pixels inside a region by flat index. The field depends only on the
 * model, since uniform() uses the generator's raw bits rather than a library distribution.
 */
#include "StarField.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace kolvisim {
namespace {

// A Gaussian's FWHM is 2.3548 sigma, so a seeing of 3.2 pixels gives sigma 1.36.
constexpr double kFwhmPerSigma = 2.3548;
// Each star puts 88% of its light in a core of the seeing sigma and 12% in a halo 3.5 times as
// wide.
constexpr double kCoreShare = 0.88;       // of a star's light in the seeing core
constexpr double kHaloWidth = 3.5;        // halo sigma in core sigmas
constexpr double kProfileRadius = 4.5;    // sigmas painted around a centre
constexpr double kBrightestFlux = 3.0e6;  // electrons/s of the brightest star
constexpr double kMagnitudeRange = 11.0;
constexpr double kCountSlope = 0.35;  // log10 of the star count grows this much a magnitude
constexpr double kGalaxiesPerStar = 0.004;
// A 1936 x 1096 sensor has about 2,122,000 pixels and so 212 hot pixels.
constexpr double kHotPixelShare = 1.0e-4;
constexpr double kFilterShare = 0.4;                   // of the light a colour filter passes
// Indexed by bayerChannel(), and in BGR order for the three-channel layout.
constexpr float kSkyColour[3] = {0.75F, 1.0F, 1.25F};  // blue, green, red: city glow
constexpr double kSkyGradientX = 0.18;
constexpr double kSkyGradientY = 0.08;

// Uniform in [0, 1) from the generator's bits, the same on every platform.
double uniform(std::mt19937& rng) {
    // The top 24 of 32 bits divided by 2^24 give a value in [0, 1).
    return static_cast<double>(rng() >> 8) / 16777216.0;
}

// Light of a unit profile (centre c, sigma s) that falls into pixel [i, i + 1).
double pixelShare(int i, double c, double s) {
    // The difference of two erf values is the Gaussian's integral over the pixel, so the shares
    // over all pixels sum to 1.
    const double k = 1.0 / (std::sqrt(2.0) * s);
    return 0.5 * (std::erf((i + 1 - c) * k) - std::erf((i - c) * k));
}

// Index of the RGGB filter colour (0 blue, 1 green, 2 red) of binned pixel (x, y).
int bayerChannel(int x, int y) {
    // Even x and even y is red, odd x and odd y is blue, the rest green; callers pass
    // region-start-relative positions so the pattern stays fixed to the sensor.
    const bool oddX = (x & 1) != 0;
    const bool oddY = (y & 1) != 0;
    if (!oddX && !oddY) return 2;
    if (oddX && oddY) return 0;
    return 1;
}

}  // namespace

StarField::StarField(const CameraSpec& model)
    : sigma_(model.fwhm / kFwhmPerSigma), sky_(model.sky), width_(model.width), height_(model.height) {
    // Stars, then hot pixels, then galaxies all draw from one generator, so changing any draw
    // changes everything after it.
    std::mt19937 rng(model.seed);
    const double megapixels = static_cast<double>(model.width) * model.height / 1.0e6;
    // At the default 300 stars per megapixel a 2.12-megapixel sensor gets 636 stars.
    const auto count = static_cast<size_t>(model.stars * megapixels);
    const double span = std::pow(10.0, kCountSlope * kMagnitudeRange) - 1.0;
    stars_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        Star star;
        star.x = static_cast<float>(uniform(rng) * model.width);
        star.y = static_cast<float>(uniform(rng) * model.height);
        // With span = 10^3.85 - 1, u = 0 gives magnitude 0 and u = 1 gives 11, and counts grow
        // tenfold every 1/0.35 magnitudes, so faint stars dominate; magnitude 11 gives 3e6 x
        // 10^-4.4, about 119 electrons/s.
        const double magnitude = std::log10(1.0 + uniform(rng) * span) / kCountSlope;
        star.flux = static_cast<float>(kBrightestFlux * std::pow(10.0, -0.4 * magnitude));
        const double redness = std::pow(uniform(rng), 0.7);
        // Redness runs from 0 to 1, moving blue from 1.3 down to 0.7 and red from 0.7 up to 1.3.
        star.colour[0] = static_cast<float>(1.3 - 0.6 * redness);
        star.colour[2] = static_cast<float>(0.7 + 0.6 * redness);
        stars_.push_back(star);
    }
    const auto hotCount = static_cast<size_t>(kHotPixelShare * model.width * model.height);
    for (size_t i = 0; i < hotCount; ++i) {
        HotPixel hot;
        hot.x = static_cast<int>(uniform(rng) * model.width);
        hot.y = static_cast<int>(uniform(rng) * model.height);
        // Hot pixel factors run from 20 to 2000.
        hot.factor = static_cast<float>(20.0 * std::pow(100.0, uniform(rng)));
        hot_.push_back(hot);
    }
    // The count truncates: 636 stars give 2 galaxies.
    const auto galaxies = static_cast<size_t>(kGalaxiesPerStar * static_cast<double>(count));
    galaxies_.reserve(galaxies);
    for (size_t i = 0; i < galaxies; ++i) {
        Galaxy g;
        g.star.x = static_cast<float>(uniform(rng) * model.width);
        g.star.y = static_cast<float>(uniform(rng) * model.height);
        g.star.flux = static_cast<float>(2.0e3 * std::pow(12.0, uniform(rng)));
        g.star.colour[0] = 0.85F;
        g.star.colour[2] = 1.15F;
        // Galaxies are 2 to 7 seeing sigmas wide, and 0.35 to 1 times as tall as wide.
        g.sigmaX = sigma_ * (2.0 + 5.0 * uniform(rng));
        g.sigmaY = g.sigmaX * (0.35 + 0.65 * uniform(rng));
        galaxies_.push_back(g);
    }
}

// out must hold width x height x channels floats; renderSky overwrites every value and each
// profile then adds to it.
void StarField::render(const Region& region, Layout layout, float* out) const {
    renderSky(region, layout, out);
    for (const Galaxy& g : galaxies_) {
        addProfile(g.star, g.star.flux, g.sigmaX, g.sigmaY, region, layout, out);
    }
    for (const Star& star : stars_) {
        addProfile(star, star.flux * kCoreShare, sigma_, sigma_, region, layout, out);
        addProfile(star, star.flux * (1.0 - kCoreShare), sigma_ * kHaloWidth, sigma_ * kHaloWidth,
                   region, layout, out);
    }
}

void StarField::renderSky(const Region& region, Layout layout, float* out) const {
    const int channels = layout == Layout::kBGR ? 3 : 1;
    // A binned pixel collects bin x bin sensor pixels of sky, and a colour layout passes 0.4 of
    // the light.
    const double area = static_cast<double>(region.bin) * region.bin;
    const double filter = layout == Layout::kMono ? 1.0 : kFilterShare;
    for (int oy = 0; oy < region.height; ++oy) {
        // Relative sensor position from -0.5 to 0.5, so the gradient varies the sky by plus or
        // minus 9% across and 4% down.
        const double sy = (region.startY + oy + 0.5) * region.bin / height_ - 0.5;
        float* row = out + static_cast<size_t>(oy) * region.width * channels;
        for (int ox = 0; ox < region.width; ++ox) {
            const double sx = (region.startX + ox + 0.5) * region.bin / width_ - 0.5;
            const double level =
                sky_ * area * filter * (1.0 + kSkyGradientX * sx + kSkyGradientY * sy);
            if (layout == Layout::kBGR) {
                for (int c = 0; c < 3; ++c) {
                    row[ox * 3 + c] = static_cast<float>(level * kSkyColour[c]);
                }
            } else if (layout == Layout::kBayer) {
                const int c = bayerChannel(region.startX + ox, region.startY + oy);
                row[ox] = static_cast<float>(level * kSkyColour[c]);
            } else {
                row[ox] = static_cast<float>(level);
            }
        }
    }
}

void StarField::addProfile(const Star& star, double flux, double sigmaX, double sigmaY,
                           const Region& region, Layout layout, float* out) const {
    const double bin = region.bin;
    // Converts to the region's binned pixels: at bin 2 a star at x = 101 in a region starting at
    // 10 lies at 101 / 2 - 10 = 40.5.
    const double cx = star.x / bin - region.startX;
    const double cy = star.y / bin - region.startY;
    const double sx = sigmaX / bin;
    const double sy = sigmaY / bin;
    // The box reaches 4.5 sigmas around the centre, clipped to the region; a source wholly outside
    // leaves an empty box and returns.
    const int x0 = std::max(0, static_cast<int>(std::floor(cx - kProfileRadius * sx)));
    const int x1 =
        std::min(region.width - 1, static_cast<int>(std::ceil(cx + kProfileRadius * sx)));
    const int y0 = std::max(0, static_cast<int>(std::floor(cy - kProfileRadius * sy)));
    const int y1 =
        std::min(region.height - 1, static_cast<int>(std::ceil(cy + kProfileRadius * sy)));
    if (x0 > x1 || y0 > y1) return;

    // The Gaussian is separable, so the column shares are computed once and reused for every row.
    std::vector<double> wx(static_cast<size_t>(x1 - x0 + 1));
    for (int x = x0; x <= x1; ++x) wx[static_cast<size_t>(x - x0)] = pixelShare(x, cx, sx);
    const int channels = layout == Layout::kBGR ? 3 : 1;
    const double filter = layout == Layout::kMono ? 1.0 : kFilterShare;
    for (int y = y0; y <= y1; ++y) {
        const double rowLight = flux * filter * pixelShare(y, cy, sy);
        float* row = out + static_cast<size_t>(y) * region.width * channels;
        for (int x = x0; x <= x1; ++x) {
            const double light = rowLight * wx[static_cast<size_t>(x - x0)];
            if (layout == Layout::kBGR) {
                for (int c = 0; c < 3; ++c) {
                    row[x * 3 + c] += static_cast<float>(light * star.colour[c]);
                }
            } else if (layout == Layout::kBayer) {
                const int c = bayerChannel(region.startX + x, region.startY + y);
                row[x] += static_cast<float>(light * star.colour[c]);
            } else {
                row[x] += static_cast<float>(light);
            }
        }
    }
}

// Hot pixels map to binned pixels by integer division and are listed by row x width + column,
// without a channel factor; at bin 2 a hot pixel at x = 501 falls in binned column 250.
std::vector<std::pair<size_t, float>> StarField::hotPixelsIn(const Region& region) const {
    std::vector<std::pair<size_t, float>> found;
    for (const HotPixel& hot : hot_) {
        const int ox = hot.x / region.bin - region.startX;
        const int oy = hot.y / region.bin - region.startY;
        if (ox < 0 || oy < 0 || ox >= region.width || oy >= region.height) continue;
        found.emplace_back(static_cast<size_t>(oy) * region.width + ox, hot.factor);
    }
    return found;
}

}  // namespace kolvisim
