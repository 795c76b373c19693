// Video: frames the controller's loop shows against frames the camera object delivers on
// its own, with the simulated camera at a 640x480 region and 1 ms exposures; and the
// process's memory over 10,000 shown frames.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/AppDelegate.h"
#include "devices/Kolvi.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kFrames = 10000;
constexpr uint64_t kWarmFrames = 500;
constexpr float kExposure = 0.001F;

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_CameraVideoAlone(benchmark::State& state) {
    Kolvi camera(nullptr);
    camera.open();
    camera.setExpTime(kExposure);
    camera.setBPP(8);
    camera.startVideo();
    uint64_t frames = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        while (frames < kFrames / 2)
            if (camera.getVideo(kExposure + 2.0F) == 0) ++frames;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    camera.stopVideo();
    camera.close();
    state.counters["frames_per_s"] = double(frames) / seconds;
}

void BM_ControllerVideoShown(benchmark::State& state) {
    AppDelegate app;
    app.setQuitHandler([] {});
    app.applicationDidFinishLaunching();
    app.configWindowWidget()->findChild<QPushButton*>("but_startup")->click();
    auto pump = [](const std::function<bool()>& done) {
        while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    pump([&] { return app.lastImage().has_value() && !app.running(); });
    auto* exptime = app.mainWindow()->findChild<QLineEdit*>("edit_exptime");
    exptime->setText("0.001");
    app.action_edit(exptime);
    app.mainWindow()->findChild<QPushButton*>("but_video")->click();

    const uint64_t first = app.framesShown();
    pump([&] { return app.framesShown() >= first + kWarmFrames; });
    const long warmKiB = residentKiB();
    const uint64_t counted = app.framesShown();
    const auto start = Clock::now();
    for (auto _ : state) pump([&] { return app.framesShown() >= counted + kFrames; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t shown = app.framesShown() - counted;
    state.counters["frames_per_s"] = double(shown) / seconds;
    state.counters["rss_growth_kib"] = double(residentKiB() - warmKiB);

    app.mainWindow()->findChild<QPushButton*>("but_video")->click();
    pump([&] { return !app.running(); });
    app.terminate();
}

}  // namespace

BENCHMARK(BM_CameraVideoAlone)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControllerVideoShown)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("KOLVI_SIM", "camera width=640 height=480 bits=16", 1);
    setenv("TEVRA_SIM", "none", 1);
    char home[] = "/tmp/astrelle-bench-XXXXXX";
    const std::string root = mkdtemp(home);
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        setenv(variable, root.c_str(), 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
