// Live view: of the frames the simulated camera delivered during a video run (1936 x 1096,
// 8 bits), the share the controller put on screen, shown / (shown + dropped) as the SDK
// counts them; with the display aids (focus aid, zoomed view) and without them.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "app/AppDelegate.h"
#include "app/ImageView.h"
#include "devices/Kolvi.h"

namespace {

constexpr uint64_t kWarmFrames = 50;
constexpr uint64_t kFrames = 400;

constexpr int kTickMs = 2;

// Waits for events as the program's own event loop does: a loop that spins on
// processEvents would take a core from the camera's thread. The tick wakes it for
// conditions that change without an event of their own.
void pump(const std::function<bool()>& done) {
    QTimer tick;
    tick.start(kTickMs);
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

void liveView(benchmark::State& state, const char* exposure, bool aids) {
    AppDelegate app;
    app.setQuitHandler([] {});
    app.applicationDidFinishLaunching();
    app.configWindowWidget()->findChild<QPushButton*>("but_startup")->click();
    pump([&] { return app.lastImage().has_value() && !app.running(); });
    auto* exptime = app.mainWindow()->findChild<QLineEdit*>("edit_exptime");
    exptime->setText(exposure);
    app.action_edit(exptime);
    auto* focus = app.mainWindow()->findChild<QCheckBox*>("chk_focus");
    if (focus->isChecked() != aids) focus->click();
    auto* view = app.mainWindow()->findChild<ImageView*>("view_image");
    if (aids) view->zoomTo(2.0);
    app.mainWindow()->findChild<QPushButton*>("but_video")->click();

    const uint64_t first = app.framesShown();
    pump([&] { return app.framesShown() >= first + kWarmFrames; });
    const uint64_t shownBefore = app.framesShown();
    const int droppedBefore = app.camera()->droppedFrames();
    for (auto _ : state) pump([&] { return app.framesShown() >= shownBefore + kFrames; });
    const double shown = double(app.framesShown() - shownBefore);
    const double dropped = double(app.camera()->droppedFrames() - droppedBefore);
    state.counters["shown_share"] = shown / (shown + dropped);
    state.counters["dropped"] = dropped;

    app.mainWindow()->findChild<QPushButton*>("but_video")->click();
    pump([&] { return !app.running(); });
    app.terminate();
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("KOLVI_SIM", "camera width=1936 height=1096 bits=16", 1);
    setenv("TEVRA_SIM", "none", 1);
    char home[] = "/tmp/astrelle-bench-XXXXXX";
    const std::string root = mkdtemp(home);
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        setenv(variable, root.c_str(), 1);
    QApplication application(argc, argv);
    struct Run {
        const char* name;
        const char* exposure;
        bool aids;
    };
    for (const Run& run :
         {Run{"BM_LiveView10ms", "0.01", true}, Run{"BM_LiveView1ms", "0.001", true},
          Run{"BM_LiveView10msNoAids", "0.01", false},
          Run{"BM_LiveView1msNoAids", "0.001", false}}) {
        benchmark::RegisterBenchmark(run.name, liveView, run.exposure, run.aids)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
