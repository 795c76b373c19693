// The camera object's remote path: the same operations through orvik-server (run on a
// free loopback port over the simulated SDK) instead of the local SDK.

#include <chrono>
#include <memory>
#include <thread>

#include "DeviceServer.h"
#include "SimEnv.h"
#include "devices/Kolvi.h"
#include "remote/Orvik.h"

namespace {

using camtest::DeviceServer;
using camtest::statsOf;

// Checks the camera object only through orvik-server. Each test starts a DeviceServer with a
// camera description, connects one client and builds the camera on that shared client. serve must
// come before ready, which opens the camera and sets binning 1, the bits per pixel, the exposure
// time and offset 10. TearDown closes the camera and then the client, and the server goes with the
// fixture. The cases cover scan, open and its failure codes, settings and geometry, sample
// shifting and colour order, faults, stopping and video.
class KolviRemoteTest : public ::testing::Test {
  protected:
    // Starts a server with these cameras and connects a client to it, as the program
    // does: one hold on the connection for the whole run.
    void serve(const std::string& cameras) {
        server_ = std::make_unique<DeviceServer>(cameras);
        // Port 0 means the server did not come up; its log says why.
        ASSERT_NE(server_->port(), 0) << server_->log();
        // One client for the whole test, shared with the camera as the program shares it.
        client_ = std::make_shared<Orvik>("127.0.0.1", server_->port(), true);
        ASSERT_EQ(client_->open(), 0);
        cam_ = std::make_unique<Kolvi>(client_);
    }
    void ready(const std::string& cameras, int bpp, float seconds) {
        serve(cameras);
        ASSERT_EQ(cam_->open(), 0) << server_->log();
        ASSERT_EQ(cam_->setBinning(1), 0);
        ASSERT_EQ(cam_->setBPP(bpp), 0);
        ASSERT_EQ(cam_->setExpTime(seconds), 0);
        ASSERT_EQ(cam_->setOffset(10), 0);
    }
    void TearDown() override {
        if (cam_) cam_->close();
        cam_.reset();
        // Closed after the camera, in the reverse of the order in which serve opened them.
        if (client_) client_->close();
    }
    std::unique_ptr<DeviceServer> server_;
    std::shared_ptr<Orvik> client_;
    std::unique_ptr<Kolvi> cam_;
};

TEST_F(KolviRemoteTest, ScanDescribesTheServersCamera) {
    serve("camera name=\"Kolvi Remote Cam\" size=800x600 color=1 cooler=0");
    // No status pointer is passed, so only the list is checked.
    const std::vector<KolviDescription> list = Kolvi::scan(client_.get());
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].name, "Kolvi Remote Cam");
    EXPECT_EQ(list[0].maxWidth, 800);
    EXPECT_EQ(list[0].maxHeight, 600);
    EXPECT_EQ(list[0].isColorCam, 1U);
    EXPECT_EQ(list[0].isCoolerCam, 0U);
}

TEST_F(KolviRemoteTest, ScanOfAServerWithoutCameraIsEmpty) {
    serve("none");
    EXPECT_TRUE(Kolvi::scan(client_.get()).empty());
}

TEST_F(KolviRemoteTest, OpenTakesTheDescriptionFromTheServer) {
    serve("camera size=1024x768 bits=12 cooler=1");
    // The camera refers to the shared client even before it is opened.
    EXPECT_EQ(cam_->orvikServer(), client_.get());
    ASSERT_EQ(cam_->open(), 0);
    EXPECT_EQ(cam_->handle(), 0);
    EXPECT_EQ(cam_->wmax(), 1024);
    EXPECT_EQ(cam_->hmax(), 768);
    EXPECT_EQ(cam_->w(), 1024U);
    EXPECT_EQ(cam_->bitDepth(), 12U);
    EXPECT_TRUE(cam_->hasCooler());
    EXPECT_FALSE(cam_->isColor());
    // A second open on a camera that is already open is accepted with 0.
    EXPECT_EQ(cam_->open(), 0);
}

TEST_F(KolviRemoteTest, AFailedRemoteOpenPassesTheServersCodeOn) {
    serve("camera fault=open");
    const int rc = cam_->open();
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, Kolvi::kErrOpenFailed);  // the server's own number, unchanged
    EXPECT_EQ(cam_->handle(), -1);
}

TEST_F(KolviRemoteTest, NoServerGivesTheConnectionsCode) {
    // A port nobody listens on: start a server, note its port, stop it.
    uint16_t port = 0;
    {
        // Destroyed at the end of this block, leaving its port with no listener.
        DeviceServer gone("camera");
        port = gone.port();
    }
    ASSERT_NE(port, 0);
    auto client = std::make_shared<Orvik>("127.0.0.1", port, true);
    Kolvi cam(client);
    const int rc = cam.open();
    // Connection failures come back in this band, unchanged by open.
    EXPECT_GE(rc, 1000);
    EXPECT_LE(rc, 1011);
    EXPECT_EQ(cam.handle(), -1);
}

TEST_F(KolviRemoteTest, SettingsGeometryAndRefusals) {
    serve("camera size=1936x1096 refuse=0 cooler=1");
    ASSERT_EQ(cam_->open(), 0);
    // The configuration refuses the control that setGain sends, so the call gives kErrError while
    // the later settings still succeed.
    EXPECT_EQ(cam_->setGain(10), Kolvi::kErrError);
    EXPECT_EQ(cam_->setOffset(12), 0);
    EXPECT_EQ(cam_->setExpTime(0.00001F), 0);
    // Raised to the 32-microsecond floor and read back as 0.000032 s.
    EXPECT_FLOAT_EQ(cam_->exptime(), 0.000032F);
    EXPECT_EQ(cam_->setFlipX(1, 0), 0);
    ASSERT_EQ(cam_->setBinning(3), 0);
    // Binning 3 divides the window, giving start 300/3 = 100 and 60/3 = 20. The size 1000/3 = 333
    // becomes 328 (a multiple of 8) wide and 332 (even) high.
    ASSERT_EQ(cam_->setWindowX(300, 60, 1000, 1000), 0);
    EXPECT_EQ(cam_->w(), 328U);
    EXPECT_EQ(cam_->h(), 332U);
    EXPECT_EQ(cam_->startX(), 100);
    EXPECT_EQ(cam_->startY(), 20);
    // The client's own start position matches the camera's after the window is set.
    EXPECT_EQ(client_->startX(), 100);
    ASSERT_EQ(cam_->setGeometry(false), 0);
    EXPECT_EQ(cam_->w(), 640U);
    // Full frame at binning 3 is 645 binned pixels wide, lowered to 640 and centred at (645-640)/2
    // = 2.
    EXPECT_EQ(cam_->startX(), 2);
    EXPECT_EQ(cam_->setTemp(-5.0F, true), 0);
    EXPECT_EQ(cam_->updateTemp(), 0);
    EXPECT_GT(cam_->temperature(), -50.0F);
    EXPECT_LT(cam_->temperature(), 60.0F);
    EXPECT_GT(cam_->percent(), 0.0F);
}

TEST_F(KolviRemoteTest, ExposureArrivesShiftedFromATwelveBitCamera) {
    ready("camera size=640x480 bits=12 stars=3000", 16, 0.1F);
    ASSERT_EQ(cam_->expose(), 0);
    // imageData holds 640*480 samples of 16 bits; the 12-bit data arrive already shifted down, so
    // none exceeds 4095.
    const camtest::Stats s = statsOf(cam_->imageData(), size_t{640} * 480);
    EXPECT_GT(s.median, 0.0);
    EXPECT_LE(s.max, 4095U);
    EXPECT_GT(s.max, s.median);
}

TEST_F(KolviRemoteTest, ColourExposureIsSwappedAndVideoIsNot) {
    ready("camera size=640x480 color=1 stars=0 sky=2000", 24, 0.5F);
    ASSERT_EQ(cam_->setWhiteBalanceRed(52, 95), 0);
    ASSERT_EQ(cam_->setGain(100), 0);
    ASSERT_EQ(cam_->expose(), 0);
    const auto mean = [&](int k) {
        return statsOf(cam_->videoData() + k, size_t{640} * 480, 3).mean;
    };
    EXPECT_GT(mean(0), mean(2));  // red first after the swap
    ASSERT_EQ(cam_->startVideo(), 0);
    ASSERT_EQ(cam_->getVideo(2.5F), 0);
    EXPECT_LT(mean(0), mean(2));  // video keeps the camera's blue-green-red
    EXPECT_EQ(cam_->stopVideo(), 0);
}

// One camera configuration with a fault, and the code expose must return for it.
struct RemoteExposeFailure {
    const char* cameras;
    int code;
};

// The remote fixture with a parameter, so each fault gets a fresh server, client and camera.
class RemoteExposeFailureTest : public KolviRemoteTest,
                                public ::testing::WithParamInterface<RemoteExposeFailure> {};

TEST_P(RemoteExposeFailureTest, ReturnsMinusOne) {
    ready(GetParam().cameras, 16, 0.1F);
    // Both the failed and the stuck exposure give -1 through the server.
    EXPECT_EQ(cam_->expose(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RemoteExposeFailureTest,
    ::testing::Values(RemoteExposeFailure{"camera size=320x240 fault=exposure", -1},
                      RemoteExposeFailure{"camera size=320x240 fault=stuck", -1}));

TEST_F(KolviRemoteTest, StopEndsALongExposureAtOnce) {
    ready("camera size=320x240", 16, 30.0F);
    int rc = 0;
    // expose blocks for the 30 s exposure, so it runs on its own thread.
    std::thread exposure([&] { rc = cam_->expose(); });
    // Gives the exposure time to start before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(cam_->stopExposure(), 0);
    exposure.join();
    // The wait must end within a second of the stop.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count(),
              1.0);
    EXPECT_EQ(rc, Kolvi::kExposeStopped);
    EXPECT_TRUE(cam_->frame().empty());
}

TEST_F(KolviRemoteTest, VideoFramesAndTheirAbsence) {
    ready("camera size=320x240", 16, 0.02F);
    ASSERT_EQ(cam_->startVideo(), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(cam_->getVideo(2.02F), 0);
    EXPECT_GT(cam_->fps(), 0.0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cam_->stopVideo(), 0);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("dropped frames= "), std::string::npos);
    EXPECT_FALSE(cam_->date().has_value());
    cam_->close();

    // After close, ready starts a new server, client and camera for the fault configuration.
    ready("camera size=320x240 fault=novideo", 16, 0.01F);
    ASSERT_EQ(cam_->startVideo(), 0);
    // With no frames, getVideo gives kErrNoData after 0.5 s.
    EXPECT_EQ(cam_->getVideo(0.5F), Kolvi::kErrNoData);
    EXPECT_EQ(cam_->stopVideo(), 0);
}

}  // namespace
