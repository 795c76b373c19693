// Start-up through orvik-server: the camera is driven over TCP and saves its files as
// with local devices; an unreachable server ends the program.
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include "TestEnvironment.h"
#include "app/AppDelegate.h"
#include "app/TemperatureGraph.h"
#include "devices/Kolvi.h"
#include "support/Ypref.h"

namespace fs = std::filesystem;

namespace {

// 30 s for every wait on the server or the application.
constexpr int kWait = 30000;

class Remote : public testing::Test {
  protected:
    void SetUp() override {
        data = env.root() + "/frames";
        fs::create_directories(data);
        YprefPutString("kel_fitspath", data, false);
    }
    // The application is stopped first, after any run has ended, and the server only after that.
    void TearDown() override {
        if (app) {
            waitFor([this] { return !app->running(); }, kWait);
            app->terminate();
            waitFor([this] { return quits > 0; }, kWait);
        }
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            server.waitForFinished(kWait);
        }
    }

    // Starts orvik-server on a free loopback port and returns that port (0 on failure).
    int startServer() {
        // The server's own environment selects a 320x240 simulated camera named FarCam, and
        // LD_PRELOAD is removed for the child process.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KOLVI_SIM", "camera name=FarCam width=320 height=240");
        environment.remove("LD_PRELOAD");
        server.setProcessEnvironment(environment);
        server.setProcessChannelMode(QProcess::SeparateChannels);
        server.setReadChannel(QProcess::StandardError);
        // Port 0 lets the server pick a free port; the port is read back from its log on standard
        // error.
        server.start(ORVIK_SERVER_PROGRAM, {"--port", "0"});
        if (!server.waitForStarted(kWait)) return 0;
        const QRegularExpression listening("listening on 127\\.0\\.0\\.1:(\\d+)");
        QString log;
        // Standard error is gathered until the "listening" line matches, since the line may arrive
        // in pieces. If the output ends without it, the log is reported as a failure and 0 is
        // returned.
        while (server.waitForReadyRead(kWait)) {
            log += server.readAllStandardError();
            const QRegularExpressionMatch match = listening.match(log);
            if (match.hasMatch()) return match.captured(1).toInt();
        }
        ADD_FAILURE() << log.toStdString();
        return 0;
    }

    void launch(const char* host) {
        app = std::make_unique<AppDelegate>();
        app->setQuitHandler([this] { ++quits; });
        app->applicationDidFinishLaunching();
        app->configWindowWidget()->findChild<QLineEdit*>("edit_orvikhost")->setText(host);
        // The host is typed into the configuration window and start-up is clicked, as a user would
        // do it.
        app->configWindowWidget()->findChild<QPushButton*>("but_startup")->click();
    }

    TestEnvironment env;
    std::string data;
    QProcess server;
    std::unique_ptr<AppDelegate> app;
    int quits = 0;
};

}  // namespace

TEST_F(Remote, ExposuresThroughTheServerAreSaved) {
    const int port = startServer();
    ASSERT_GT(port, 0);
    AppDelegate::setServerPortForTests(port);
    launch("127.0.0.1");
    ASSERT_NE(app->server(), nullptr);
    ASSERT_NE(app->camera(), nullptr);
    // Start-up is complete once an image exists and no run is active.
    ASSERT_TRUE(waitFor([this] { return app->lastImage().has_value() && !app->running(); }, kWait));
    EXPECT_EQ(YprefGetString("kel_orvikhost", "", false), "127.0.0.1");

    // The click turns on FITS saving so the next exposure writes qv0001.fits.
    app->mainWindow()->findChild<QCheckBox*>("chk_fits")->click();
    const auto before = app->lastImage();
    app->mainWindow()->findChild<QPushButton*>("but_image")->click();
    ASSERT_TRUE(waitFor([&] { return app->lastImage() != before && !app->running(); }, kWait));
    EXPECT_TRUE(fs::exists(data + "/qv0001.fits"));
    // Data is 320 * 240 * 2 = 153600 bytes, rounded up to 54 blocks of 2880 (155520), plus one
    // 2880-byte header block. The saved file moves the run number to 2.
    EXPECT_EQ(fs::file_size(data + "/qv0001.fits"), 2880u + 155520u)
        << "one header block and 320 x 240 x 2 bytes padded to whole blocks";
    EXPECT_EQ(app->runNumber(), 2);
}

TEST_F(Remote, UnreachableServerEndsTheProgramAndClearsAutostart) {
    // The connection fails during launch, so the quit is counted before launch returns; autostart
    // must read back as 0, although the default given for the read is 1.
    AppDelegate::setServerPortForTests(1);  // nothing listens on port 1
    YprefPutInt("kel_autostart", 0, false);
    launch("127.0.0.1");
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(app->camera(), nullptr);
    EXPECT_EQ(YprefGetInt("kel_autostart", 1, false), 0);
    app.reset();
}

TEST_F(Remote, TemperatureIsReadThroughTheServerWhileAnExposureRuns) {
    const int port = startServer();
    ASSERT_GT(port, 0);
    AppDelegate::setServerPortForTests(port);
    launch("127.0.0.1");
    ASSERT_NE(app->camera(), nullptr);
    ASSERT_TRUE(waitFor([this] { return app->lastImage().has_value() && !app->running(); }, kWait));
    // The status timer is stopped and the clock replaced, so that one fireTimer call after moving
    // the clock by kTempIntervalMax asks for exactly one temperature reading.
    app->statusTimer()->stop();  // the test ticks it
    time_t clock = 2000000;
    app->setClockForTests([&clock] { return clock; });

    auto* exptime = app->mainWindow()->findChild<QLineEdit*>("edit_exptime");
    exptime->setText("30");  // far longer than the test
    // Marked as modified so the editingFinished handler treats 30 as a typed value.
    exptime->setModified(true);
    emit exptime->editingFinished();
    auto* expose = app->mainWindow()->findChild<QPushButton*>("but_image");
    expose->click();
    ASSERT_TRUE(waitFor([this] { return app->running(); }, kWait));
    auto* temperature = app->mainWindow()->findChild<QLineEdit*>("edit_temp");
    // The field is cleared so that a reading arriving during the exposure can be seen.
    temperature->clear();
    const size_t samples = app->temperatureGraph()->samples().size();
    clock += AppDelegate::kTempIntervalMax;
    app->fireTimer(nullptr);
    EXPECT_TRUE(
        waitFor([&] { return app->temperatureGraph()->samples().size() == samples + 1; }, kWait));
    EXPECT_FALSE(temperature->text().isEmpty());
    EXPECT_TRUE(app->running()) << "the exposure goes on";
    // While a run is active, the same button stops it.
    expose->click();  // Stop
    EXPECT_TRUE(waitFor([this] { return !app->running(); }, kWait));
}
