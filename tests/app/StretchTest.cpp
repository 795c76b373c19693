// The display stretch: worked examples and agreement with the textbook formulation
// (double sums in sample order, single-precision factor, truncation).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "app/Stretch.h"

namespace {

// Every sample below lo black, above hi white, between scaled by a single-precision factor.
template <typename T>
void rescaleReference(std::vector<T>& v, unsigned lo, unsigned hi) {
    // 255 for bytes, 65535 for 16-bit samples.
    constexpr unsigned top = std::numeric_limits<T>::max();
    // The factor is computed in single precision. When hi <= lo the factor is top, but every
    // sample then ends up at 0 or top anyway, since s - lo is 0 for the one level lo == hi. For
    // {0, 7}, 7 × (255/7 in float) comes out just under 255 and truncates to 254.
    const float factor = hi <= lo ? float(top) : float(top) / float(int(hi) - int(lo));
    for (T& s : v) {
        // The test s < lo comes first, so a sample equal to lo maps to 0. When lo == hi == 0 every
        // sample is at least lo, and a 0 sample gives 0 × top.
        if (s < lo)
            s = 0;
        else if (s > hi)
            s = T(top);
        else
            s = T(float(s - lo) * factor);
    }
}

// The cuts start at the frame's minimum and maximum. Mean and population sigma come from double
// sums taken in sample order. lo is raised to mean − 3σ only if that is above the minimum, and hi
// is lowered to mean + 5σ only if that is below the maximum, each truncated to unsigned.
template <typename T>
StretchCuts reference(std::vector<T>& v) {
    constexpr unsigned top = std::numeric_limits<T>::max();
    unsigned lo = top;
    unsigned hi = 0;
    double sum = 0;
    double squares = 0;
    for (const T s : v) {
        lo = s < lo ? s : lo;
        hi = s > hi ? s : hi;
        sum += s;
        squares += double(s) * s;
    }
    const double mean = sum / double(v.size());
    const double sigma = std::sqrt(squares / double(v.size()) - mean * mean);
    // A cut is made only when mean − 3σ exceeds lo, which is never negative, so the value
    // converted is positive.
    if (mean - 3 * sigma > lo) lo = unsigned(mean - 3 * sigma);
    if (hi > mean + 5 * sigma) hi = unsigned(mean + 5 * sigma);
    rescaleReference(v, lo, hi);
    return {uint16_t(lo), uint16_t(hi)};
}

// One worked case: the input samples, the expected output, and the cuts expected back.
struct Example8 {
    const char* name;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    uint16_t min, max;
};

// Expands (count, value) runs into a vector, so {{99, 100}, {1, 255}} becomes 99 samples of 100
// and one of 255.
std::vector<uint8_t> repeat(std::initializer_list<std::pair<int, uint8_t>> runs) {
    std::vector<uint8_t> v;
    for (const auto& [count, value] : runs) v.insert(v.end(), size_t(count), value);
    return v;
}

}  // namespace

TEST(Stretch, WorkedExamples8Bit) {
    // Bright outlier: the mean is 101.55 and σ about 15.42, so mean + 5σ ≈ 178.7 cuts the maximum
    // to 178. mean − 3σ ≈ 55 is below 100, so 100 stays the minimum. Dark outlier: the mean is 198
    // and σ about 19.9, so the minimum rises to 138. Constant: σ is 0, so lo equals hi and every
    // sample becomes 0.
    const std::vector<Example8> examples = {
        {"no cut", {10, 20, 30, 40}, {0, 85, 170, 255}, 10, 40},
        {"bright outlier lowers max", repeat({{99, 100}, {1, 255}}), repeat({{99, 0}, {1, 255}}),
         100, 178},
        {"dark outlier raises min", repeat({{1, 0}, {99, 200}}), repeat({{1, 0}, {99, 255}}), 138,
         200},
        {"constant frame is black", repeat({{16, 7}}), repeat({{16, 0}}), 7, 7},
        {"single-precision product truncates", {0, 7}, {0, 254}, 0, 7},
    };
    for (const Example8& e : examples) {
        std::vector<uint8_t> v = e.in;
        const StretchCuts cuts = stretch8(v.data(), unsigned(v.size()));
        EXPECT_EQ(v, e.out) << e.name;
        EXPECT_EQ(cuts.min, e.min) << e.name;
        EXPECT_EQ(cuts.max, e.max) << e.name;
    }
}

// With no samples the buffer is left alone and the cuts are the starting values of the search, top
// and 0.
TEST(Stretch, EmptyFrameLeavesBufferAndReportsFullRange) {
    uint8_t bytes[1] = {42};
    const StretchCuts c8 = stretch8(bytes, 0);
    EXPECT_EQ(bytes[0], 42);
    EXPECT_EQ(c8.min, 255);
    EXPECT_EQ(c8.max, 0);
    uint16_t samples[1] = {4242};
    const StretchCuts c16 = stretch16(samples, 0);
    EXPECT_EQ(samples[0], 4242);
    EXPECT_EQ(c16.min, 65535);
    EXPECT_EQ(c16.max, 0);
}

TEST(Stretch, MatchesTextbookFormulationOnStarFields) {
    // Fixed seeds make the frames the same on every run.
    std::mt19937 random(7);
    // Sky with noise and a few saturated stars; odd sizes exercise the vector tails.
    for (const unsigned n : {1u, 3u, 17u, 641u * 479u, 1000u * 1000u}) {
        std::normal_distribution<double> sky(1200.0, 35.0);
        std::uniform_int_distribution<unsigned> where(0, n - 1);
        std::vector<uint16_t> frame(n);
        // Clamping before the conversion keeps the normal draws inside the 16-bit range.
        for (uint16_t& s : frame) s = uint16_t(std::clamp(sky(random), 0.0, 65535.0));
        for (unsigned star = 0; star < n / 500; ++star) frame[where(random)] = 65535;
        std::vector<uint16_t> expected = frame;
        const StretchCuts want = reference(expected);
        const StretchCuts got = stretch16(frame.data(), n);
        EXPECT_EQ(got.min, want.min) << n;
        EXPECT_EQ(got.max, want.max) << n;
        EXPECT_EQ(frame, expected) << n;
    }
}

TEST(Stretch, MatchesTextbookFormulationOn8BitNoise) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> frame(100003);
    // Dividing by 3 spreads most samples over 0 to 85. The roughly 5 in 256 draws above 250 add
    // 170, which makes bright outliers up to 255.
    for (uint8_t& s : frame) s = uint8_t(byte(random) / 3 + (byte(random) > 250 ? 170 : 0));
    std::vector<uint8_t> expected = frame;
    const StretchCuts want = reference(expected);
    const StretchCuts got = stretch8(frame.data(), unsigned(frame.size()));
    EXPECT_EQ(got.min, want.min);
    EXPECT_EQ(got.max, want.max);
    EXPECT_EQ(frame, expected);
}

namespace {

// Frames whose sums reach the far ends of the vector code's lanes: extremes only, a
// saturated sky, noise over the whole range; odd sizes leave tails of every length.
template <typename T>
std::vector<std::pair<const char*, std::vector<T>>> testFrames() {
    constexpr unsigned top = std::numeric_limits<T>::max();
    std::mt19937 random(13);
    std::uniform_int_distribution<unsigned> any(0, top);
    // The sky sits at 1/40 of the range with a spread of 1/1000 of it, far below the saturated
    // samples.
    std::normal_distribution<double> sky(top / 40.0, top / 1000.0);
    std::vector<std::pair<const char*, std::vector<T>>> frames;
    // make fills a frame from a function of the sample index and stores it under its name.
    auto make = [&](const char* name, size_t n, auto value) {
        std::vector<T> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = T(value(i));
        frames.emplace_back(name, std::move(v));
    };
    make("all black", 70001, [](size_t) { return 0U; });
    make("all white", 70001, [](size_t) { return top; });
    make("black and white", 1000003, [](size_t i) { return i % 3 == 0 ? top : 0U; });
    make("uniform noise", 1000003, [&](size_t) { return any(random); });
    make("short frame", 95, [&](size_t) { return any(random); });
    make("saturated sky", 600001, [&](size_t i) {
        return i % 997 == 0 ? top : unsigned(std::clamp(sky(random), 0.0, double(top)));
    });
    return frames;
}

template <typename T, typename Stretch>
void expectPipelineMatchesTextbook(Stretch stretch) {
    constexpr unsigned top = std::numeric_limits<T>::max();
    for (auto& [name, frame] : testFrames<T>()) {
        // The cuts and pixels must not depend on request.top. request.top only sets which samples
        // count as saturated, namely those at or above it.
        for (const unsigned converterTop : {top, top / 16}) {
            std::vector<T> got = frame;
            std::vector<T> want = frame;
            const StretchCuts cuts = reference(want);
            StretchRequest request;
            request.top = converterTop;
            request.rowLength = 1000;
            FrameLevels levels;
            // The cuts returned and levels.automatic must both equal the automatic cuts of the
            // reference.
            const StretchCuts used = stretch(got.data(), unsigned(got.size()), request, &levels);
            EXPECT_EQ(used.min, cuts.min) << name;
            EXPECT_EQ(used.max, cuts.max) << name;
            EXPECT_EQ(levels.automatic.min, cuts.min) << name;
            EXPECT_EQ(levels.automatic.max, cuts.max) << name;
            EXPECT_EQ(got, want) << name;
            const auto saturated =
                std::count_if(frame.begin(), frame.end(), [&](T v) { return v >= converterTop; });
            EXPECT_EQ(levels.saturated, uint64_t(saturated)) << name << " top " << converterTop;
        }
        // Cuts the user chose, also a pair in the wrong order and a single level.
        for (const StretchCuts manual :
             {StretchCuts{uint16_t(top / 50), uint16_t(top / 3)}, StretchCuts{0, uint16_t(top)},
              StretchCuts{uint16_t(top / 2), uint16_t(top / 4)},
              StretchCuts{uint16_t(top / 5), uint16_t(top / 5)}}) {
            std::vector<T> got = frame;
            std::vector<T> want = frame;
            rescaleReference(want, manual.min, manual.max);
            StretchRequest request;
            request.manual = manual;
            FrameLevels levels;
            stretch(got.data(), unsigned(got.size()), request, &levels);
            EXPECT_EQ(got, want) << name << " cuts " << manual.min << " " << manual.max;
        }
    }
}

}  // namespace

// Both sample widths go through the same set of frames and checks.
TEST(Stretch, DisplayStretchMatchesTextbookFormulation) {
    expectPipelineMatchesTextbook<uint16_t>([](uint16_t* s, unsigned n, const StretchRequest& r,
                                               FrameLevels* l) { return stretch16(s, n, r, l); });
    expectPipelineMatchesTextbook<uint8_t>([](uint8_t* s, unsigned n, const StretchRequest& r,
                                              FrameLevels* l) { return stretch8(s, n, r, l); });
}
