// Frame stretch and display conversion against a plain copy of the same frame.
#include <QApplication>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "app/AppDelegate.h"
#include "app/FocusMeasure.h"
#include "app/Stretch.h"

namespace {

// A full frame: kPixels is 11,694,368 samples, about 23.4 MB at 16 bits.
constexpr int kWidth = 4144;
constexpr int kHeight = 2822;
constexpr size_t kPixels = size_t(kWidth) * kHeight;

// Normal sky noise around the type's maximum / 50 with a spread of 30, clamped to the type's
// range. The fixed seed gives every run the same frame. For uint16 the mean is about 1311; for
// uint8 it is 5.1, so a large share of 8-bit samples clamp to 0.
template <typename T>
std::vector<T> skyFrame() {
    std::mt19937 random(3);
    std::normal_distribution<double> sky(double(std::numeric_limits<T>::max()) / 50, 30.0);
    std::vector<T> frame(kPixels);
    for (T& s : frame) s = T(std::clamp(sky(random), 0.0, double(std::numeric_limits<T>::max())));
    return frame;
}

// The reference time is a plain copy of the frame; DoNotOptimize and ClobberMemory keep the copy
// from being removed.
template <typename T>
void BM_CopyFrame(benchmark::State& state) {
    const std::vector<T> source = skyFrame<T>();
    std::vector<T> target(kPixels);
    for (auto _ : state) {
        memcpy(target.data(), source.data(), kPixels * sizeof(T));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * sizeof(T)));
}

// The stretch as the display runs it, with the statistics the histogram needs. It works in
// place: each round restores the raw frame first, outside the timing.
template <typename T, StretchCuts (*Stretch)(T*, unsigned, const StretchRequest&, FrameLevels*)>
void BM_Stretch(benchmark::State& state) {
    const std::vector<T> raw = skyFrame<T>();
    std::vector<T> frame(kPixels);
    // Only the row length is set; the other request fields keep their defaults.
    StretchRequest request;
    request.rowLength = kWidth;
    // levels is reused across rounds and is only filled, never checked.
    FrameLevels levels;
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(frame.data(), raw.data(), kPixels * sizeof(T));
        state.ResumeTiming();
        benchmark::DoNotOptimize(Stretch(frame.data(), unsigned(kPixels), request, &levels));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * sizeof(T)));
}

// A star field: the sky frame with stars of many brightnesses and a 3-pixel seeing.
std::vector<uint16_t> starFrame() {
    std::vector<uint16_t> frame = skyFrame<uint16_t>();
    std::mt19937 random(5);
    std::uniform_real_distribution<double> where(0.0, 1.0);
    constexpr int kStars = 3500;
    // The 3-pixel seeing is a full width at half maximum, turned into a Gaussian sigma of about
    // 1.27 by the factor 2.3548.
    constexpr double kSigma = 3.0 / 2.3548;
    // Each star is drawn over a 13 x 13 box, about 4.7 sigma each way; pixels outside the frame
    // are skipped.
    constexpr int kReach = 6;
    for (int i = 0; i < kStars; ++i) {
        const double cx = where(random) * kWidth;
        const double cy = where(random) * kHeight;
        // Peaks run from 200 up to 200 x 300 = 60000, spread evenly on a log scale.
        const double peak = 200.0 * std::pow(300.0, where(random));
        for (int y = int(cy) - kReach; y <= int(cy) + kReach; ++y)
            for (int x = int(cx) - kReach; x <= int(cx) + kReach; ++x) {
                if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) continue;
                // Distances are measured to pixel centres, hence the + 0.5.
                const double r2 = (x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy);
                uint16_t& s = frame[size_t(y) * kWidth + x];
                // Stars add onto the sky, and overlapping stars add up; the cap at 65535 keeps the
                // cast from wrapping.
                s = uint16_t(std::min(65535.0, s + peak * std::exp(-r2 / (2 * kSigma * kSigma))));
            }
    }
    return frame;
}

void BM_FocusMeasure(benchmark::State& state) {
    std::vector<uint16_t> samples = starFrame();
    Frame frame;
    // The frame points into samples without owning them; samples outlives every round.
    frame.data = reinterpret_cast<uint8_t*>(samples.data());
    frame.w = kWidth;
    frame.h = kHeight;
    frame.bpp = 16;
    frame.bytes = kPixels * 2;
    int measured = 0;
    for (auto _ : state) {
        const FocusFigures f = measureFocus(frame, 65535);
        measured = f.measured;
        benchmark::DoNotOptimize(f);
    }
    // The counter shows the last round's count; every round measures the same frame.
    state.counters["stars_measured"] = measured;
}

void BM_DisplayUpdate16(benchmark::State& state) {
    // Static, so the controller is built once for all rounds and repetitions and its construction
    // stays out of the timing; main has already made the QApplication by then.
    static AppDelegate* app = new AppDelegate;  // windows stay hidden
    const std::vector<uint16_t> frame = skyFrame<uint16_t>();
    for (auto _ : state) {
        QImage image = app->update(frame.data(), kWidth, kHeight, 16);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * 2));
}

}  // namespace

// Each copy benchmark runs just before the stretch of the same sample type, so the two times sit
// side by side.
BENCHMARK(BM_CopyFrame<uint16_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stretch<uint16_t, stretch16>)->Name("BM_Stretch16")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FocusMeasure)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFrame<uint8_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stretch<uint8_t, stretch8>)->Name("BM_Stretch8")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayUpdate16)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The offscreen platform is set before the QApplication is made, so the benchmarks run without
    // a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
