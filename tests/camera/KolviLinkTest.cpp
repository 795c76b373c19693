// The camera object's operations run the same over each of its links: the camera SDK
// (the simulated one in this process) and the remote protocol (orvik-server on a free
// loopback port over the same simulated SDK). Then what only the remote path has.

#include <chrono>
#include <memory>
#include <thread>

#include "ServerProcess.h"
#include "SimEnv.h"
#include "devices/Kolvi.h"
#include "remote/Orvik.h"

namespace {

using camtest::statsOf;

// Runs one typed suite over two links, the simulated SDK in this process and an orvik-server child
// process on loopback, so each camera operation must give the same codes, geometry and pixels on
// both. Each path class offers serve, log, client and camera. The fixture's serve builds cam_ from
// the path. ready then opens it and sets binning 1, the bits per pixel, the exposure time and
// offset 10. The remote-only tests at the end reuse the fixture with OrvikPath to check codes that
// come from the server or from the connection.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The camera SDK in this process, cameras chosen through KOLVI_SIM.
class SdkPath {
  public:
    // Clears the variable so that a later test in this process does not inherit the cameras chosen
    // here.
    ~SdkPath() { ::unsetenv("KOLVI_SIM"); }
    // Sets the simulated cameras and cannot fail, so the fixture's assertion on serve only matters
    // on the remote path.
    bool serve(const std::string& cameras) {
        camtest::useCameras(cameras);
        return true;
    }
    // No server, so there is no output to add to failure messages.
    std::string log() { return {}; }
    // A null client, which Kolvi::scan and orvikServer show for the local SDK case.
    Orvik* client() { return nullptr; }
    std::unique_ptr<Kolvi> camera() { return std::make_unique<Kolvi>(); }
};

// orvik-server with those cameras and one client holding the connection, as the program
// does for the whole run.
class OrvikPath {
  public:
    // Closes the one shared connection first; the server process goes afterwards with server_.
    ~OrvikPath() {
        if (client_) client_->close();
    }
    // Fails if the server process did not start or the client cannot connect to the server's port;
    // the client made here is shared with every camera made later.
    bool serve(const std::string& cameras) {
        ServerProcess::Setup setup;
        setup.camera = cameras;
        server_ = std::make_unique<ServerProcess>(setup);
        if (!server_->started()) return false;
        client_ = std::make_shared<Orvik>("127.0.0.1", server_->port(), true);
        return client_->open() == 0;
    }
    // Server output for assertion messages; it is empty before the first serve.
    std::string log() { return server_ ? server_->log() : std::string(); }
    Orvik* client() { return client_.get(); }
    // The camera shares ownership of the client, so the connection stays valid for as long as
    // either of them holds it.
    std::unique_ptr<Kolvi> camera() { return std::make_unique<Kolvi>(client_); }

  private:
    std::unique_ptr<ServerProcess> server_;
    std::shared_ptr<Orvik> client_;
};

template <typename Path>
class KolviLinkTest : public ::testing::Test {
  protected:
    // Replaces cam_ on each call, so a test may close the camera and serve again with a new
    // configuration.
    void serve(const std::string& cameras) {
        ASSERT_TRUE(path_.serve(cameras)) << path_.log();
        cam_ = path_.camera();
    }
    // Puts an opened camera into a known state for exposures: binning 1 so the whole sensor is
    // read, the given bits per pixel and seconds, and offset 10.
    void ready(const std::string& cameras, int bpp, float seconds) {
        serve(cameras);
        ASSERT_EQ(cam_->open(), 0) << path_.log();
        ASSERT_EQ(cam_->setBinning(1), 0);
        ASSERT_EQ(cam_->setBPP(bpp), 0);
        ASSERT_EQ(cam_->setExpTime(seconds), 0);
        ASSERT_EQ(cam_->setOffset(10), 0);
    }
    // Runs before the fixture's members are destroyed, so a remote camera closes while its server
    // and client still exist.
    void TearDown() override {
        if (cam_) cam_->close();
        cam_.reset();
    }
    Path path_;
    std::unique_ptr<Kolvi> cam_;
};

using Paths = ::testing::Types<SdkPath, OrvikPath>;
// Every TYPED_TEST below runs twice, once with SdkPath and once with OrvikPath as the path.
TYPED_TEST_SUITE(KolviLinkTest, Paths);

TYPED_TEST(KolviLinkTest, ScanDescribesTheCamera) {
    this->serve("camera name=\"Kolvi Link Cam\" size=800x600 color=1 cooler=0");
    int status = -1;
    // On the SDK path the client is null; scan writes its result code into status on both paths.
    const std::vector<KolviDescription> list = Kolvi::scan(this->path_.client(), &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].name, "Kolvi Link Cam");
    EXPECT_EQ(list[0].maxWidth, 800);
    EXPECT_EQ(list[0].maxHeight, 600);
    EXPECT_EQ(list[0].isColorCam, 1U);
    EXPECT_EQ(list[0].isCoolerCam, 0U);
}

TYPED_TEST(KolviLinkTest, ScanWithoutCameraIsEmpty) {
    this->serve("none");
    EXPECT_TRUE(Kolvi::scan(this->path_.client()).empty());
}

TYPED_TEST(KolviLinkTest, OpenTakesTheDescription) {
    this->serve("camera size=1024x768 bits=12 cooler=1");
    ASSERT_EQ(this->cam_->open(), 0);
    // Null on the SDK path, and the same shared client on the remote path.
    EXPECT_EQ(this->cam_->orvikServer(), this->path_.client());
    EXPECT_EQ(this->cam_->handle(), 0);
    EXPECT_EQ(this->cam_->wmax(), 1024);
    EXPECT_EQ(this->cam_->hmax(), 768);
    EXPECT_EQ(this->cam_->w(), 1024U);
    EXPECT_EQ(this->cam_->bitDepth(), 12U);
    EXPECT_TRUE(this->cam_->hasCooler());
    EXPECT_FALSE(this->cam_->isColor());
    // A second open on a camera that is already open is accepted with 0.
    EXPECT_EQ(this->cam_->open(), 0);
}

TYPED_TEST(KolviLinkTest, SettingsGeometryAndRefusals) {
    this->serve("camera size=1936x1096 refuse=0 cooler=1");
    Kolvi& cam = *this->cam_;
    ASSERT_EQ(cam.open(), 0);
    // The refuse entry in the configuration makes gain fail with kErrError on both links, while
    // the other settings still go through.
    EXPECT_EQ(cam.setGain(10), Kolvi::kErrError);
    EXPECT_EQ(cam.setOffset(12), 0);
    EXPECT_EQ(cam.setExpTime(0.00001F), 0);
    // A time below the floor is raised: 0.00001 s is sent as 32 microseconds and reads back as
    // 0.000032 s.
    EXPECT_FLOAT_EQ(cam.exptime(), 0.000032F);
    EXPECT_EQ(cam.setFlipX(1, 0), 0);
    ASSERT_EQ(cam.setBinning(3), 0);
    // At binning 3 the window is divided by 3, giving start 300/3 = 100 and 60/3 = 20. The size
    // 1000/3 = 333 is lowered to a multiple of 8 for the width (328) and to an even number for the
    // height (332).
    ASSERT_EQ(cam.setWindowX(300, 60, 1000, 1000), 0);
    EXPECT_EQ(cam.w(), 328U);
    EXPECT_EQ(cam.h(), 332U);
    EXPECT_EQ(cam.startX(), 100);
    EXPECT_EQ(cam.startY(), 20);
    ASSERT_EQ(cam.setGeometry(false), 0);
    // The full frame of 1936x1096 at binning 3 is 645 binned pixels wide. Lowering 645 to 640
    // leaves 5, so the start is centred at (645-640)/2 = 2.
    EXPECT_EQ(cam.w(), 640U);
    EXPECT_EQ(cam.startX(), 2);
    EXPECT_EQ(cam.setTemp(-5.0F, true), 0);
    EXPECT_EQ(cam.updateTemp(), 0);
    EXPECT_GT(cam.temperature(), -50.0F);
    EXPECT_LT(cam.temperature(), 60.0F);
    // Only ranges are checked here: the temperature is read from the simulation, not predicted,
    // and the cooler must report some power once it is switched on.
    EXPECT_GT(cam.percent(), 0.0F);
}

TYPED_TEST(KolviLinkTest, ExposureOfATwelveBitCameraIsShifted) {
    this->ready("camera size=640x480 bits=12 stars=3000", 16, 0.1F);
    ASSERT_EQ(this->cam_->expose(), 0);
    const Frame frame = this->cam_->frame();
    // At 16 bits per pixel each pixel takes 2 bytes: 640*480*2 = 614400.
    ASSERT_EQ(frame.bytes, size_t{640} * 480 * 2);
    const camtest::Stats s = statsOf(frame.samples(), frame.pixels());
    EXPECT_GT(s.median, 0.0);
    // The samples of a 12-bit camera are shifted down, so none exceeds 4095.
    EXPECT_LE(s.max, 4095U);
    EXPECT_GT(s.max, s.median);
}

TYPED_TEST(KolviLinkTest, ColourExposureIsSwappedAndVideoIsNot) {
    this->ready("camera size=640x480 color=1 stars=0 sky=2000", 24, 0.5F);
    Kolvi& cam = *this->cam_;
    ASSERT_EQ(cam.setWhiteBalanceRed(52, 95), 0);
    ASSERT_EQ(cam.setGain(100), 0);
    ASSERT_EQ(cam.expose(), 0);
    // Mean of byte k in every 3-byte pixel of videoData, which both expose and getVideo fill.
    const auto mean = [&](int k) {
        return statsOf(cam.videoData() + k, size_t{640} * 480, 3).mean;
    };
    EXPECT_GT(mean(0), mean(2));  // red first after the swap
    ASSERT_EQ(cam.startVideo(), 0);
    ASSERT_EQ(cam.getVideo(2.5F), 0);
    EXPECT_LT(mean(0), mean(2));  // video keeps the camera's blue-green-red
    EXPECT_EQ(cam.stopVideo(), 0);
}

TYPED_TEST(KolviLinkTest, FailedAndStuckExposuresGiveMinusOne) {
    // Both faults end expose with kExposeFailed and no frame. The camera is closed after each so
    // that the next ready can open it again.
    for (const char* fault : {"exposure", "stuck"}) {
        this->ready(std::string("camera size=320x240 fault=") + fault, 16, 0.1F);
        EXPECT_EQ(this->cam_->expose(), Kolvi::kExposeFailed) << fault;
        EXPECT_TRUE(this->cam_->frame().empty());
        this->cam_->close();
    }
}

TYPED_TEST(KolviLinkTest, StopEndsALongExposureAtOnce) {
    this->ready("camera size=320x240", 16, 30.0F);
    int rc = 0;
    // expose blocks for the whole 30 s exposure, so it runs on its own thread while this thread
    // stops it.
    std::thread exposure([&] { rc = this->cam_->expose(); });
    // Gives the exposure time to start before Stop is pressed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(this->cam_->stopExposure(), 0);
    exposure.join();
    // The wait ends within a second of the stop, far short of the 30 s exposure.
    EXPECT_LT(secondsSince(stopped), 1.0);
    EXPECT_EQ(rc, Kolvi::kExposeStopped);
    EXPECT_TRUE(this->cam_->frame().empty());
    // The camera is free again: the next exposure runs to its end.
    ASSERT_EQ(this->cam_->setExpTime(0.05F), 0);
    EXPECT_EQ(this->cam_->expose(), 0);
}

TYPED_TEST(KolviLinkTest, VideoFramesAndTheirAbsence) {
    this->ready("camera size=320x240", 16, 0.02F);
    Kolvi& cam = *this->cam_;
    ASSERT_EQ(cam.startVideo(), 0);
    // Five frames of 0.02 s each; the 2.02 s wait is the exposure time plus 2 s.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(cam.getVideo(2.02F), 0);
    EXPECT_GT(cam.fps(), 0.0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cam.stopVideo(), 0);
    // stopVideo reports its dropped-frame count on stdout.
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("dropped frames= "), std::string::npos);
    // Stopping the video clears the frame date.
    EXPECT_FALSE(cam.date().has_value());
    cam.close();

    this->ready("camera size=320x240 fault=novideo", 16, 0.01F);
    ASSERT_EQ(this->cam_->startVideo(), 0);
    // With no frames coming, getVideo gives up after its 0.5 s wait with kErrNoData.
    EXPECT_EQ(this->cam_->getVideo(0.5F), Kolvi::kErrNoData);
    EXPECT_EQ(this->cam_->stopVideo(), 0);
}

// ---- the remote path only ---------------------------------------------------------------------

using KolviRemoteTest = KolviLinkTest<OrvikPath>;

// Calls the fixture's members directly: only the remote path can pass on a code produced by
// another process.
TEST_F(KolviRemoteTest, AFailedRemoteOpenPassesTheServersCodeOn) {
    serve("camera fault=open");
    const int rc = cam_->open();
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, Kolvi::kErrOpenFailed);  // the server's own number, unchanged
    // A failed open leaves the camera closed.
    EXPECT_EQ(cam_->handle(), -1);
}

TEST(KolviRemote, NoServerGivesTheConnectionsCode) {
    // A port nobody listens on: start a server, note its port, stop it.
    uint16_t port = 0;
    {
        // Built and destroyed inside this block, so its port is left with no listener.
        ServerProcess gone(ServerProcess::Setup{});
        port = gone.port();
    }
    ASSERT_NE(port, 0);
    auto client = std::make_shared<Orvik>("127.0.0.1", port, true);
    Kolvi cam(client);
    const int rc = cam.open();
    // The connection failure comes back as the client's code in this band, unchanged by open, and
    // not as a 2000-series camera code.
    EXPECT_GE(rc, 1000);
    EXPECT_LE(rc, 1011);
    EXPECT_EQ(cam.handle(), -1);
}

TEST(KolviRemote, AFullServersStatusIsNoCameraCount) {
    ServerProcess::Setup setup;
    // A server that takes one client, so a second connection is turned away.
    setup.arguments = {"--max-clients", "1"};
    ServerProcess server(setup);
    ASSERT_TRUE(server.started()) << server.log();
    Orvik first("127.0.0.1", server.port(), true);
    ASSERT_EQ(first.open(), 0);
    // The first client holds the only place.
    ASSERT_EQ(first.getNumKolvi(), 1);  // served: the one place is taken
    Orvik second("127.0.0.1", server.port(), true);
    int status = 0;
    // scan goes through the second client, which the full server refuses.
    const std::vector<KolviDescription> cameras = Kolvi::scan(&second, &status);
    EXPECT_TRUE(cameras.empty());
    EXPECT_NE(status, 0);  // reported, not taken for 104 cameras
    first.close();
}

}  // namespace
