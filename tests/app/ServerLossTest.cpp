// orvik-server going away under the program (killed, then started again on its port): the
// loss is told at once, the window stays open, a running video stops and says why, and
// the server is used again once it is back.
#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "AppFixture.h"
#include "ServerProcess.h"
#include "TestEnvironment.h"
#include "app/AppDelegate.h"
#include "app/RunStatus.h"
#include "remote/Orvik.h"
#include "support/Logger.h"
#include "support/Ypref.h"

namespace fs = std::filesystem;

namespace {

// The wait for each step, in milliseconds. kUsableWithin is the longest allowed gap between
// restarting the server and the program being connected again.
constexpr int kWait = 30000;
constexpr auto kUsableWithin = std::chrono::seconds(5);

class ServerLoss : public testing::Test {
  protected:
    // The frames folder becomes the FITS path, and the server's port is handed to AppDelegate
    // before it is constructed. The quit handler counts quits instead of exiting. Setup finishes
    // only when the startup image has arrived and nothing is running.
    void SetUp() override {
        data = env.root() + "/frames";
        fs::create_directories(data);
        YprefPutString("kel_fitspath", data, false);
        startServer({});
        ASSERT_TRUE(server->started());
        port = server->port();
        AppDelegate::setServerPortForTests(port);
        app = std::make_unique<AppDelegate>();
        app->setQuitHandler([this] { ++quits; });
        app->applicationDidFinishLaunching();
        find<QLineEdit>("edit_orvikhost")->setText("127.0.0.1");
        find<QPushButton>("but_startup")->click();
        ASSERT_NE(app->camera(), nullptr);
        ASSERT_TRUE(waitFor([this] { return app->lastImage() && !app->running(); }, kWait));
    }
    void TearDown() override {
        // When SetUp failed before creating the program, there is nothing to shut down.
        if (!app) return;
        waitFor([this] { return !app->running(); }, kWait);
        app->terminate();
        waitFor([this] { return quits > 0; }, kWait);
    }

    // Every server is a 320 by 240 simulated camera. The arguments let a restart pick its port.
    void startServer(std::vector<std::string> arguments) {
        ServerProcess::Setup setup;
        setup.camera = "camera width=320 height=240 name=FarCam";
        setup.arguments = std::move(arguments);
        server = std::make_unique<ServerProcess>(setup);
    }
    void killServer() { server.reset(); }  // SIGKILL
    // Started again on the port the program knows; true once the program is connected.
    bool restartServerAndWaitForTheLink() {
        // The new server takes the same port, so the address the program already holds reaches it.
        // The time from its start until the program is connected must stay under 5 s.
        startServer({"--port", std::to_string(port)});
        if (!server->started()) return false;
        const auto back = std::chrono::steady_clock::now();
        if (!waitFor([this] { return app->server()->connected(); }, kWait)) return false;
        EXPECT_LT(std::chrono::steady_clock::now() - back, kUsableWithin);
        return true;
    }
    // An exposure saved as a FITS file: the server is usable again.
    void exposureIsSaved() {
        // The check box toggles, so it is clicked only when FITS saving is off. The wait needs a
        // new image and an idle program. The file expected carries run number 1.
        if (!app->writeFits()) find<QCheckBox>("chk_fits")->click();
        const auto before = app->lastImage();
        find<QPushButton>("but_image")->click();
        ASSERT_TRUE(waitFor([&] { return app->lastImage() != before && !app->running(); }, kWait));
        EXPECT_TRUE(fs::exists(data + "/qv0001.fits")) << logText();
    }
    // The log must contain the loss phrase, followed somewhere after it by the server's host and
    // port.
    bool lossTold() const {
        const std::string text = logText();
        const size_t told = text.find("lost the connection to orvik-server");
        return told != std::string::npos &&
               text.find("127.0.0.1:" + std::to_string(port), told) != std::string::npos;
    }
    // The program counts as still open when no quit has been requested and its main window is
    // visible.
    bool stillOpen() const { return quits == 0 && app->mainWindow()->isVisible(); }
    std::string logText() const {
        // Syncing before reading makes sure buffered log lines are in the file.
        app->logger()->sync();
        return slurp(app->logger()->logfile());
    }
    template <typename T>
    T* find(const char* name) const {
        return findControl<T>(*app, name);
    }

    TestEnvironment env;
    std::string data;
    std::unique_ptr<ServerProcess> server;
    int port = 0;
    std::unique_ptr<AppDelegate> app;
    int quits = 0;
};

}  // namespace

TEST_F(ServerLoss, KilledMidVideoStopsTheVideoWithTheMessageAndTheNextExposureSucceeds) {
    find<QPushButton>("but_video")->click();
    const uint64_t shown = app->framesShown();
    // At least two more frames must be shown before the kill, so the video is known to be running.
    ASSERT_TRUE(waitFor([&] { return app->framesShown() >= shown + 2; }, kWait)) << "video runs";

    killServer();
    // The program must stop running on its own once the server is gone, rather than hang.
    ASSERT_TRUE(waitFor([this] { return !app->running(); }, kWait)) << "the video froze";
    EXPECT_TRUE(lossTold()) << logText();
    EXPECT_NE(logText().find("video stopped: the connection to orvik-server was lost"),
              std::string::npos);
    EXPECT_TRUE(app->runStatus()->message().contains("Video stopped"))
        << app->runStatus()->message().toStdString();
    EXPECT_TRUE(stillOpen());

    ASSERT_TRUE(restartServerAndWaitForTheLink());
    exposureIsSaved();
    EXPECT_TRUE(waitFor(
        [this] {
            return logText().find("the connection to orvik-server is back") != std::string::npos;
        },
        kWait));
    EXPECT_TRUE(stillOpen());
}

TEST_F(ServerLoss, KilledWhileIdleIsToldWithinSecondsAndUsedAgainOnceBack) {
    // Nothing is requested after the kill, so the loss can only be noticed by the program's own
    // checks.
    killServer();
    // Nothing is asked of the server meanwhile: the program finds out by itself.
    EXPECT_TRUE(waitFor([this] { return lossTold(); }, kWait)) << logText();
    EXPECT_FALSE(app->server()->connected());
    EXPECT_TRUE(stillOpen());

    ASSERT_TRUE(restartServerAndWaitForTheLink());
    exposureIsSaved();
    EXPECT_TRUE(stillOpen());
}

TEST_F(ServerLoss, AnExposureAfterTheServerCameBackReconnectsByItself) {
    killServer();
    // The test does not wait for the link this time. The exposure's own requests must find the new
    // server.
    startServer({"--port", std::to_string(port)});
    ASSERT_TRUE(server->started());
    // Right away: the exposure's own requests find the new server, with no loss to tell.
    exposureIsSaved();
    EXPECT_TRUE(stillOpen());
}
