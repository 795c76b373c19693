// The astrelle program as a user runs it: its build line, the camera list, autostart with
// a first exposure, quitting on SIGTERM, and the end of the program when there is no camera.
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Ylaunch.h"
#include "support/Ypref.h"

namespace fs = std::filesystem;

namespace {

// Thirty seconds bound both the log wait and the wait for the program to exit.
constexpr int kStartMs = 30000;

// Joins the text of every regular file below `folder` in the iterator's order. Errors are ignored,
// so a missing folder gives an empty string.
std::string slurpFolder(const std::string& folder) {
    std::string all;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path());
        std::stringstream content;
        content << file.rdbuf();
        all += content.str();
    }
    return all;
}

class Program : public testing::Test {
  protected:
    // Each test gets a fresh folder from mkdtemp and points HOME and the XDG folders into it, so
    // nothing touches the runner's real home.
    void SetUp() override {
        char pattern[] = "/tmp/astrelle-e2e-XXXXXX";
        root = mkdtemp(pattern);
        for (const char* sub : {"home", "config", "data", "state"})
            fs::create_directories(root + "/" + sub);
        // Overwriting the runner's own environment matters because start() later copies it with
        // systemEnvironment into the child.
        setenv("HOME", (root + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
        YprefReloadForTests();
    }
    void TearDown() override {
        // A program still running is killed and reaped before its folder is removed beneath it.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void start(const char* camera) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KOLVI_SIM", camera);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.remove("LD_PRELOAD");  // no filter wheel
        process.setProcessEnvironment(environment);
        process.start(ASTRELLE_PROGRAM, {});
        // A failed ASSERT here only returns from start(); the calling test keeps running.
        ASSERT_TRUE(process.waitForStarted());
    }
    std::string logs() const { return slurpFolder(root + "/state"); }
    // Polls every 100 ms, rereading all files under state each time; 30000 ms gives up to 300
    // polls. It returns false early once the program has exited.
    bool waitForLog(const std::string& text, int ms) {
        for (int waited = 0; waited < ms; waited += 100) {
            if (logs().find(text) != std::string::npos) return true;
            if (process.state() == QProcess::NotRunning) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::string root;
    QProcess process;
};

}  // namespace

TEST_F(Program, AutostartTakesAFirstExposureAndSigtermQuitsCleanly) {
    YprefPutInt("kel_autostart", 1, false);
    start("camera name=TestCam width=320 height=240 color=0 cooler=1");
    // The autostart preference set above is expected to make the program reach this log line
    // without any input.
    ASSERT_TRUE(waitForLog("-[AppDelegate run_image:]", kStartMs)) << logs();
    // Give the exposure time to end before asking to quit; quitting waits for it anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(pid_t(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(kStartMs));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);

    const std::string out = process.readAllStandardOutput().toStdString();
    const std::string err = process.readAllStandardError().toStdString();
    // rfind with position 0 matches only at the start, so this checks that stderr begins with the
    // build line.
    EXPECT_EQ(err.rfind("main: Release/64-bit\n", 0), 0u) << err.substr(0, 200);
    EXPECT_NE(out.find("TestCam 320 240 1 0\n"), std::string::npos) << out;
    EXPECT_NE(err.find("-[AppDelegate applicationWillTerminate:]"), std::string::npos);
    EXPECT_NE(logs().find(", sharedSetup= 0 , UT= "), std::string::npos);
}

TEST_F(Program, NoCameraEndsTheProgramAndClearsAutostart) {
    YprefPutInt("kel_autostart", 1, false);
    start("none");
    ASSERT_TRUE(process.waitForFinished(kStartMs));
    EXPECT_EQ(process.exitCode(), 0);
    const std::string err = process.readAllStandardError().toStdString();
    EXPECT_NE(err.find("no device found"), std::string::npos) << err;
    // The preferences are reloaded so that what the child wrote is read back.
    YprefReloadForTests();
    // A default of 1 means only a stored 0 from the program makes this pass.
    EXPECT_EQ(YprefGetInt("kel_autostart", 1, false), 0);
}
