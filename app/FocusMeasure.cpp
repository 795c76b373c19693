#include "app/FocusMeasure.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "app/Stretch.h"
#include "support/TargetClones.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FOCUS_AVX512 __attribute__((target("avx512f,avx512bw")))
#endif

// The scan for stars reads every pixel: built for several ISAs (16-bit maxima need SSE4.1
// or later to vectorise well) and picked at run time.

namespace {

constexpr double kDetectSigmas = 5.0;     // a star's peak above the background
constexpr double kMeasureSigmas = 30.0;   // peak needed for a width: fainter ones read wide
constexpr int kRadius = 8;                // peaks nearer than this to a brighter one belong to it
constexpr double kCoreShare = 0.15;       // the Gaussian fit uses pixels above this of the peak
constexpr double kFwhmPerSigma = 2.3548;  // 2 sqrt(2 ln 2)
constexpr double kMadPerSigma = 1.4826;
constexpr int kMinCorePixels = 5;
constexpr double kMinFwhm = 0.8;  // narrower: a hot pixel or a cosmic ray
constexpr unsigned kSampleTarget = 1U << 16;
constexpr int kCentroidRadius = 2;
constexpr size_t kMostMeasured = 100;
constexpr int kRun = 32;  // pixels of a row looked at together
constexpr double kMinFitRadius = 1.5;
constexpr int kProbe = 8;  // half-size of the box the first width is taken in
constexpr double kBoxPerFwhm = 3.0;
constexpr int kMinRadius = 5;
constexpr int kMaxRadius = 30;
constexpr double kFitRadiusPerFwhm = 1.2;

struct Noise {
    double background;
    double sigma;
};

// Median and spread of the frame from a regular subsample through a histogram.
template <typename T>
ASTRELLE_INLINE Noise estimateNoise(const T* s, int stride, const FocusArea& a) {
    const auto n = uint64_t(a.w) * uint64_t(a.h);
    int step = 1;
    while (n / (uint64_t(step) * uint64_t(step)) > kSampleTarget) step *= 2;
    std::vector<uint32_t> counts(size_t(std::numeric_limits<T>::max()) + 1, 0);
    uint64_t taken = 0;
    for (int y = a.y; y < a.y + a.h; y += step)
        for (int x = a.x; x < a.x + a.w; x += step, ++taken) ++counts[s[size_t(y) * stride + x]];
    auto quantile = [&](const std::vector<uint32_t>& c, uint64_t rank) {
        uint64_t seen = 0;
        for (size_t v = 0; v < c.size(); ++v) {
            seen += c[v];
            if (seen > rank) return double(v);
        }
        return double(c.size() - 1);
    };
    const double median = quantile(counts, taken / 2);
    // The median deviation from the median: the histogram read outwards from the median,
    // both sides at once, until half the samples are within that distance.
    const auto centre = size_t(median);
    uint64_t within = counts[centre];
    size_t mad = 0;
    while (within <= taken / 2 && mad < counts.size()) {
        ++mad;
        if (centre >= mad) within += counts[centre - mad];
        if (centre + mad < counts.size()) within += counts[centre + mad];
    }
    return {median, std::max(mad * kMadPerSigma, 0.5)};
}

struct Star {
    int x;
    int y;
    double peak;
};

template <typename T>
bool isPeak(const T* s, int stride, int x, int y) {
    const T v = s[size_t(y) * stride + x];
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const T u = s[size_t(y + dy) * stride + x + dx];
            // Equal neighbours (a flat, saturated top): only the first one counts.
            if (u > v || (u == v && (dy < 0 || (dy == 0 && dx < 0)))) return false;
        }
    return true;
}

template <typename T>
ASTRELLE_INLINE T most(const T* samples, int n) {
    T largest = 0;
    for (int i = 0; i < n; ++i) largest = std::max(largest, samples[i]);
    return largest;
}

#ifdef FOCUS_AVX512
static_assert(kRun == 32, "a run is one vector of 32 samples");

// Whether each run of a 16-bit row holds a sample above `limit`: the bulk of the scan, bound
// by memory, so each run is one load and one comparison.
FOCUS_AVX512 void runsAbove16Avx512(const uint16_t* row, int x0, int x1, uint16_t limit,
                                    uint8_t* above) {
    const __m512i bound = _mm512_set1_epi16(static_cast<short>(limit));
    for (int from = x0; from < x1; from += kRun, ++above) {
        const int n = std::min(kRun, x1 - from);
        const auto lanes = n == kRun ? ~__mmask32(0) : __mmask32((1U << unsigned(n)) - 1U);
        const __m512i samples = _mm512_maskz_loadu_epi16(lanes, row + from);
        *above = uint8_t(_mm512_cmpgt_epu16_mask(samples, bound) != 0);
    }
}

// Bit i set: sample i of the run is above `limit` and above its left neighbour, and not
// below its right one.
FOCUS_AVX512 uint32_t candidates16Avx512(const uint16_t* p, int n, uint16_t limit) {
    const auto lanes = n == kRun ? ~__mmask32(0) : __mmask32((1U << unsigned(n)) - 1U);
    const __m512i v = _mm512_maskz_loadu_epi16(lanes, p);
    const __m512i left = _mm512_maskz_loadu_epi16(lanes, p - 1);
    const __m512i right = _mm512_maskz_loadu_epi16(lanes, p + 1);
    const __mmask32 above = _mm512_mask_cmpgt_epu16_mask(lanes, v, _mm512_set1_epi16(short(limit)));
    return _mm512_mask_cmpgt_epu16_mask(above, v, left) & _mm512_cmpge_epu16_mask(v, right);
}
#endif

template <typename T>
ASTRELLE_INLINE uint32_t candidates(const T* p, int n, T limit) {
    static_assert(kRun <= 32, "one bit of a 32-bit mask for each sample of a run");
    uint32_t flagged = 0;
    for (int i = 0; i < n; ++i)
        flagged |= uint32_t((p[i] > limit) & (p[i] > p[i - 1]) & (p[i] >= p[i + 1])) << i;
    return flagged;
}

template <typename T>
ASTRELLE_INLINE std::vector<Star> findStars(const T* s, int stride, const FocusArea& a,
                                            double threshold) {
    std::vector<Star> stars;
    const auto limit = T(std::min(threshold, double(std::numeric_limits<T>::max())));
    const int x0 = std::max(a.x, 1);
    const int x1 = std::min(a.x + a.w, stride - 1);
    // Which runs of a row hold a sample above the threshold. A row's runs are taken one row ahead
    // of the search for peaks in it, which looks at the row below: that row is then in the cache
    // already instead of being fetched for every candidate.
    const int runs = x1 > x0 ? (x1 - x0 + kRun - 1) / kRun : 0;
    std::vector<uint8_t> current(size_t(runs), 0);
    std::vector<uint8_t> below(size_t(runs), 0);
#ifdef FOCUS_AVX512
    const bool wide = std::is_same_v<T, uint16_t> && hasAvx512bw();
#endif
    auto markRuns = [&](int y, std::vector<uint8_t>& above) {
        const T* row = s + size_t(y) * stride;
#ifdef FOCUS_AVX512
        if constexpr (std::is_same_v<T, uint16_t>) {
            if (wide) return runsAbove16Avx512(row, x0, x1, limit, above.data());
        }
#endif
        for (int r = 0; r < runs; ++r) {
            const int from = x0 + r * kRun;
            above[size_t(r)] = uint8_t(most(row + from, std::min(kRun, x1 - from)) > limit);
        }
    };
    const int yFirst = std::max(a.y, 1);
    const int yEnd = a.y + a.h - 1;
    if (yFirst < yEnd) markRuns(yFirst, current);
    for (int y = yFirst; y < yEnd; ++y) {
        if (y + 1 < yEnd) markRuns(y + 1, below);
        const T* row = s + size_t(y) * stride;
        // Most of a frame is sky: whole runs below the threshold are passed over at once.
        for (int r = 0; r < runs; ++r) {
            if (current[size_t(r)] == 0) continue;
            const int from = x0 + r * kRun;
            const int n = std::min(kRun, x1 - from);
            // A peak rises above its left neighbour and not below its right one (as isPeak
            // has it); few pixels do. The test runs over the whole run at once, without
            // branches, and the full look around only for the pixels it flags.
            uint32_t flagged = 0;
#ifdef FOCUS_AVX512
            if constexpr (std::is_same_v<T, uint16_t>) {
                if (wide) flagged = candidates16Avx512(row + from, n, limit);
            }
            if (!wide) flagged = candidates(row + from, n, limit);
#else
            flagged = candidates(row + from, n, limit);
#endif
            while (flagged != 0) {
                const int x = from + __builtin_ctz(flagged);
                flagged &= flagged - 1;
                if (isPeak(s, stride, x, y)) stars.push_back({x, y, double(row[x])});
            }
        }
        std::swap(current, below);
    }
    // Peaks in or next to a cell of a brighter star's are parts of it (cells of kRadius).
    std::sort(stars.begin(), stars.end(),
              [](const Star& l, const Star& r) { return l.peak > r.peak; });
    const int columns = stride / kRadius + 1;
    const int rows = (a.y + a.h) / kRadius + 1;
    std::vector<uint8_t> taken(size_t(columns) * size_t(rows), 0);
    std::vector<Star> kept;
    for (const Star& star : stars) {
        const int cx = star.x / kRadius;
        const int cy = star.y / kRadius;
        bool near = false;
        for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, rows - 1); ++y)
            for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, columns - 1); ++x)
                near = near || taken[size_t(y) * size_t(columns) + size_t(x)] != 0;
        if (near) continue;
        taken[size_t(cy) * size_t(columns) + size_t(cx)] = 1;
        kept.push_back(star);
    }
    return kept;
}

struct Width {
    double fwhm;
    double hfr;
};

// One star: a first width from the pixels above half its peak (never noise at the peaks
// measured), which sizes its box; background from the box's border, centre from the core,
// then a Gaussian fitted to the core by weighted least squares of log intensity against
// squared radius, and the half-flux radius within the box.
template <typename T>
std::optional<Width> measureStar(const T* s, int stride, int height, const Star& star,
                                 double frameBackground, std::vector<T>& border) {
    auto at = [&](int x, int y) { return double(s[size_t(y) * stride + x]); };
    auto fits = [&](int r) {
        return star.x - r >= 0 && star.y - r >= 0 && star.x + r < stride && star.y + r < height;
    };
    if (!fits(kProbe)) return std::nullopt;
    const double halfPeak = (star.peak - frameBackground) / 2;
    int halfArea = 0;
    for (int y = star.y - kProbe; y <= star.y + kProbe; ++y)
        for (int x = star.x - kProbe; x <= star.x + kProbe; ++x)
            halfArea += at(x, y) - frameBackground > halfPeak ? 1 : 0;
    const double roughFwhm = 2.0 * std::sqrt(halfArea / M_PI);
    const int radius =
        std::clamp(int(std::ceil(kBoxPerFwhm * roughFwhm)) + 2, kMinRadius, kMaxRadius);
    if (!fits(radius)) return std::nullopt;
    const int x0 = star.x - radius;
    const int y0 = star.y - radius;
    const int x1 = star.x + radius;
    const int y1 = star.y + radius;

    // The samples of the box's border, in a buffer the caller keeps for all its stars.
    border.clear();
    const T* top = s + size_t(y0) * stride;
    const T* bottom = s + size_t(y1) * stride;
    border.insert(border.end(), top + x0, top + x1 + 1);
    border.insert(border.end(), bottom + x0, bottom + x1 + 1);
    for (int j = y0 + 1; j < y1; ++j) {
        border.push_back(s[size_t(j) * stride + x0]);
        border.push_back(s[size_t(j) * stride + x1]);
    }
    std::nth_element(border.begin(), border.begin() + long(border.size() / 2), border.end());
    const double background = border[border.size() / 2];
    const double peak = star.peak - background;
    if (peak <= 0) return std::nullopt;
    const double fitRadius = std::max(kMinFitRadius, kFitRadiusPerFwhm * roughFwhm);
    const double fitRadius2 = fitRadius * fitRadius;
    const double aperture2 = double(radius - 1) * (radius - 1);

    double cw = 0;
    double cx = 0;
    double cy = 0;
    for (int j = -kCentroidRadius; j <= kCentroidRadius; ++j)
        for (int i = -kCentroidRadius; i <= kCentroidRadius; ++i) {
            const double v = std::max(at(star.x + i, star.y + j) - background, 0.0);
            cw += v;
            cx += v * i;
            cy += v * j;
        }
    const double centreX = star.x + cx / cw + 0.5;  // pixel centres at +0.5
    const double centreY = star.y + cy / cw + 0.5;

    // Sums for the weighted fit ln v = a - b r^2 (weights v^2: the noise of ln v is 1/v).
    double sw = 0, sr = 0, sl = 0, srr = 0, srl = 0;
    int core = 0;
    double flux = 0;
    double fluxRadius = 0;
    for (int y = y0 + 1; y < y1; ++y)
        for (int x = x0 + 1; x < x1; ++x) {
            const double v = at(x, y) - background;
            const double dx = x + 0.5 - centreX;
            const double dy = y + 0.5 - centreY;
            const double r2 = dx * dx + dy * dy;
            if (r2 > aperture2 || v <= 0) continue;
            flux += v;
            fluxRadius += v * std::sqrt(r2);
            if (v < kCoreShare * peak || r2 > fitRadius2) continue;
            const double w = v * v;
            const double l = std::log(v);
            sw += w;
            sr += w * r2;
            sl += w * l;
            srr += w * r2 * r2;
            srl += w * r2 * l;
            ++core;
        }
    const double det = sw * srr - sr * sr;
    if (core < kMinCorePixels || det <= 0 || flux <= 0) return std::nullopt;
    const double slope = -(sw * srl - sr * sl) / det;  // b = 1 / (2 sigma^2)
    if (slope <= 0) return std::nullopt;
    const double fwhm = kFwhmPerSigma * std::sqrt(1.0 / (2.0 * slope));
    if (fwhm < kMinFwhm) return std::nullopt;
    return Width{fwhm, fluxRadius / flux};
}

double median(std::vector<double>& values) {
    const auto middle = values.begin() + long(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 != 0) return *middle;
    return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

template <typename T>
ASTRELLE_INLINE FocusFigures measure(const Frame& frame, unsigned top, const FocusArea& a) {
    const auto* s = reinterpret_cast<const T*>(frame.data);
    const int stride = int(frame.w);
    const Noise noise = estimateNoise(s, stride, a);
    const std::vector<Star> stars =
        findStars(s, stride, a, noise.background + kDetectSigmas * noise.sigma);
    FocusFigures figures;
    figures.stars = int(stars.size());
    std::vector<double> widths;
    std::vector<double> radii;
    std::vector<T> border;
    for (const Star& star : stars) {
        if (widths.size() >= kMostMeasured) break;  // brightest first: enough for a median
        if (star.peak >= top || star.peak < noise.background + kMeasureSigmas * noise.sigma)
            continue;
        if (const auto width =
                measureStar(s, stride, int(frame.h), star, noise.background, border)) {
            widths.push_back(width->fwhm);
            radii.push_back(width->hfr);
        }
    }
    figures.measured = int(widths.size());
    if (!widths.empty()) {
        figures.fwhm = median(widths);
        figures.hfr = median(radii);
    }
    return figures;
}

// A colour frame through its luminance; a pixel with any channel at the top is at the top
// there too, so that a star clipped in one colour is not measured.
FocusFigures measureLuminance(const Frame& frame, unsigned top, std::optional<FocusArea> area) {
    constexpr unsigned kChannels = 3;
    constexpr uint8_t kByteTop = 0xFF;
    std::vector<uint8_t> grey(frame.pixels());
    for (size_t i = 0; i < grey.size(); ++i) {
        const uint8_t* pixel = frame.data + i * kChannels;
        const bool full = pixel[0] == kByteTop || pixel[1] == kByteTop || pixel[2] == kByteTop;
        grey[i] = full ? kByteTop : luminanceOf(pixel);
    }
    Frame mono = frame;
    mono.data = grey.data();
    mono.bpp = 8;
    mono.bytes = grey.size();
    return measureFocus(mono, std::min(top, unsigned(kByteTop)), area);
}

}  // namespace

ASTRELLE_CLONES FocusFigures measureFocus(const Frame& frame, unsigned top,
                                          std::optional<FocusArea> area) {
    constexpr unsigned kMonoBpp = 16;
    constexpr unsigned kByteBpp = 8;
    constexpr unsigned kColourBpp = 24;
    if (!frame.empty() && frame.bpp == kColourBpp) return measureLuminance(frame, top, area);
    if (frame.empty() || (frame.bpp != kMonoBpp && frame.bpp != kByteBpp)) return {};
    FocusArea whole{0, 0, int(frame.w), int(frame.h)};
    FocusArea a = whole;
    if (area) {
        a.x = std::clamp(area->x, 0, whole.w);
        a.y = std::clamp(area->y, 0, whole.h);
        a.w = std::clamp(area->w, 0, whole.w - a.x);
        a.h = std::clamp(area->h, 0, whole.h - a.y);
    }
    if (a.w < 3 || a.h < 3) return {};
    return frame.bpp == kMonoBpp ? measure<uint16_t>(frame, top, a)
                                 : measure<uint8_t>(frame, top, a);
}
