// The simulator must never be what limits the program it feeds:
// - synthesising a full 16-bit frame of the large camera (4144 x 2822) may take at most
//   twice as long as a plain copy of ten such frames;
// - video of a 640 x 480 region at 1 ms exposure must reach 200 frames a second.
// The closing lines print both figures as measured in this run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "devices/KolviCamera2.h"

namespace {

constexpr int kWidth = 4144;
constexpr int kHeight = 2822;
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 2;
constexpr int kCopies = 10;
constexpr int kVideoWidth = 640;
constexpr int kVideoHeight = 480;
constexpr int kShortestUs = 32;
constexpr int kVideoUs = 1000;
constexpr int kId = 0;

// Opens the one camera of the configuration with a region and exposure time.
bool openCamera(const char* config, int width, int height, int us) {
    ::setenv("KOLVI_SIM", config, 1);
    if (KolviGetNumOfConnectedCameras() < 1 || KolviOpenCamera(kId) != 0) return false;
    KolviInitCamera(kId);
    KolviSetControlValue(kId, KOLVI_OFFSET, 10, 0);
    KolviSetControlValue(kId, KOLVI_EXPOSURE, us, 0);
    return KolviSetROIFormat(kId, width, height, 1, KOLVI_IMG_RAW16) == 0;
}

void BM_CopyTenFrames(benchmark::State& state) {
    std::vector<unsigned char> from(kFrameBytes * kCopies, 1);
    std::vector<unsigned char> to(kFrameBytes * kCopies, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(to.size()));
}

void BM_SynthesiseFullFrame(benchmark::State& state) {
    if (!openCamera("camera size=4144x2822", kWidth, kHeight, kShortestUs)) {
        state.SkipWithError("the simulated camera did not open");
        return;
    }
    std::vector<unsigned char> frame(kFrameBytes);
    // The first frame builds the maps of this geometry; frames after it only add noise.
    for (auto _ : state) {
        state.PauseTiming();
        KolviStartExposure(kId, 0);
        int status = KOLVI_EXP_WORKING;
        while (status == KOLVI_EXP_WORKING) KolviGetExpStatus(kId, &status);
        state.ResumeTiming();
        if (KolviGetDataAfterExp(kId, frame.data(), static_cast<long>(frame.size())) != 0) {
            state.SkipWithError("no image");
            break;
        }
        benchmark::DoNotOptimize(frame.data());
    }
    KolviCloseCamera(kId);
}

void BM_Video640x480At1ms(benchmark::State& state) {
    if (!openCamera("camera size=1936x1096", kVideoWidth, kVideoHeight, kVideoUs) ||
        KolviStartVideoCapture(kId) != 0) {
        state.SkipWithError("video did not start");
        return;
    }
    std::vector<unsigned char> frame(static_cast<size_t>(kVideoWidth) * kVideoHeight * 2);
    for (auto _ : state) {
        if (KolviGetVideoData(kId, frame.data(), static_cast<long>(frame.size()), 350) != 0) {
            state.SkipWithError("no frame");
            break;
        }
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    KolviStopVideoCapture(kId);
    KolviCloseCamera(kId);
}

BENCHMARK(BM_CopyTenFrames)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SynthesiseFullFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Video640x480At1ms)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps each benchmark's time per iteration (seconds) for the closing figures.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            seconds_[run.run_name.function_name] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
    double seconds(const std::string& name) const {
        const auto it = seconds_.find(name);
        return it == seconds_.end() ? 0.0 : it->second;
    }

  private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double copy = reporter.seconds("BM_CopyTenFrames");
    const double synth = reporter.seconds("BM_SynthesiseFullFrame");
    const double video = reporter.seconds("BM_Video640x480At1ms");
    if (copy > 0.0 && synth > 0.0) {
        std::printf("full frame / copy of ten frames = %.2f (goal: at most 2)\n", synth / copy);
    }
    if (video > 0.0) {
        std::printf("video 640x480 at 1 ms = %.0f frames/s (goal: at least 200)\n", 1.0 / video);
    }
    return 0;
}
