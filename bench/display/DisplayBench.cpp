// Frame stretch and display conversion against a plain copy of the same frame.
#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "app/AppDelegate.h"
#include "app/Stretch.h"

namespace {

constexpr int kWidth = 4144;
constexpr int kHeight = 2822;
constexpr size_t kPixels = size_t(kWidth) * kHeight;

template <typename T>
std::vector<T> skyFrame() {
    std::mt19937 random(3);
    std::normal_distribution<double> sky(double(std::numeric_limits<T>::max()) / 50, 30.0);
    std::vector<T> frame(kPixels);
    for (T& s : frame) s = T(std::clamp(sky(random), 0.0, double(std::numeric_limits<T>::max())));
    return frame;
}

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

// The stretch works in place: each round restores the raw frame first, outside the timing.
template <typename T, StretchCuts (*Stretch)(T*, unsigned)>
void BM_Stretch(benchmark::State& state) {
    const std::vector<T> raw = skyFrame<T>();
    std::vector<T> frame(kPixels);
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(frame.data(), raw.data(), kPixels * sizeof(T));
        state.ResumeTiming();
        benchmark::DoNotOptimize(Stretch(frame.data(), unsigned(kPixels)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * sizeof(T)));
}

void BM_DisplayUpdate16(benchmark::State& state) {
    static AppDelegate* app = new AppDelegate;  // windows stay hidden
    const std::vector<uint16_t> frame = skyFrame<uint16_t>();
    for (auto _ : state) {
        QImage image = app->update(frame.data(), kWidth, kHeight, 16);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * 2));
}

}  // namespace

BENCHMARK(BM_CopyFrame<uint16_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stretch<uint16_t, stretch16>)->Name("BM_Stretch16")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFrame<uint8_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stretch<uint8_t, stretch8>)->Name("BM_Stretch8")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayUpdate16)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
