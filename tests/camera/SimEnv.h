// Shared helpers of the camera tests: choosing the simulated cameras and looking at
// frames.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace camtest {

// Chooses the simulated cameras for this test; the SDK reads it at its next camera count.
inline void useCameras(const std::string& config) {
    ::setenv("KOLVI_SIM", config.c_str(), 1);
}

// A fixture whose tests start from the given configuration, with KOLVI_SIM removed again
// afterwards so that no test inherits another's cameras.
class SimTest : public ::testing::Test {
  protected:
    void TearDown() override { ::unsetenv("KOLVI_SIM"); }
};

struct Stats {
    double mean = 0.0;
    double median = 0.0;
    uint32_t min = 0;
    uint32_t max = 0;
};

template <typename T>
Stats statsOf(const T* samples, size_t n, size_t stride = 1) {
    Stats s;
    if (n == 0) return s;
    std::vector<uint32_t> v;
    v.reserve(n);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        v.push_back(samples[i * stride]);
        sum += samples[i * stride];
    }
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.end());
    s.median = v[n / 2];
    s.mean = sum / static_cast<double>(n);
    s.min = *std::min_element(v.begin(), v.end());
    s.max = *std::max_element(v.begin(), v.end());
    return s;
}

// Centroid of the light above `floor` in a w x h 16-bit image.
inline std::pair<double, double> centroid(const uint16_t* img, int w, int h, double floor) {
    double sx = 0.0;
    double sy = 0.0;
    double total = 0.0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double v = img[static_cast<size_t>(y) * w + x] - floor;
            if (v <= 0.0) continue;
            sx += v * x;
            sy += v * y;
            total += v;
        }
    }
    if (total <= 0.0) return {-1.0, -1.0};
    return {sx / total, sy / total};
}

}  // namespace camtest
