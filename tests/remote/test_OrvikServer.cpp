// The real orvik-server on a free loopback port, with the simulated camera and wheels,
// driven through the protocol client and through plain sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "remote/Orvik.h"

namespace {

// Runs the real server as a child process on a free loopback port and checks it from two sides:
// the Orvik protocol client for normal camera, wheel and reconnect use, and LineClient, which
// writes raw request lines and reads reply lines byte by byte, for malformed, split, pipelined and
// oversized input. Each fixture test calls start() or videoWithoutFrames() to create the server;
// TearDown then sends the stop and checks for a zero exit and "stopped" in the log, unless the
// test has already reset `server` itself. Client limits and idle time-outs come from command-line
// arguments in Setup; the camera's behaviour comes from its description string.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kRaw16 = 2;
constexpr int kExposureControl = 1;
// 60,000,000 µs is 60 s, so an exposure started with it is certain to still be running when it is
// stopped a few requests later.
constexpr int kLongExposureUs = 60 * 1000 * 1000;
constexpr auto kPollPause = std::chrono::milliseconds(20);
// 1000 polls × 20 ms gives the 20 s, not counting the time each check takes.
constexpr int kMaxPolls = 1000;  // 20 s of polling at most

// A plain line client for what the protocol client cannot send.
class LineClient {
  public:
    // If socket() fails, fd_ is -1 and connect() fails too, so connected_ stays false.
    explicit LineClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval tv{20, 0};
        // With this 20 s receive time-out, a silent server makes line() return as if the peer had
        // closed, rather than blocking the test forever.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const int on = 1;
        // Without Nagle's algorithm each send() leaves as its own segment, which
        // FramesRequestsWhateverTheSegments needs to split one request across segments.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On loopback, connect() succeeds even when the server then refuses the client with a
        // "104" line, so connected() only says the TCP link exists.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~LineClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than a SIGPIPE that
    // would kill the test process; the result is ignored.
    void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // One reply line without its line feed; "<closed>" when the server hung up.
    std::string line() {
        std::string out;
        char c;
        for (;;) {
            // Reading one byte at a time never consumes bytes past the line feed, so replies to
            // pipelined requests stay queued for the following line() calls.
            const ssize_t n = ::recv(fd_, &c, 1, 0);
            // A time-out or error also ends here; any partial line received so far is returned
            // instead of "<closed>".
            if (n <= 0) return out.empty() ? "<closed>" : out;
            if (c == '\n') return out;
            out += c;
        }
    }
    // Sends, then reads exactly one line, so it assumes one reply line per request.
    std::string ask(const std::string& request) {
        send(request);
        return line();
    }

  private:
    int fd_;
    bool connected_ = false;
};

struct OrvikServerFixture : ::testing::Test {
    std::unique_ptr<ServerProcess> server;

    void start(const ServerProcess::Setup& setup = ServerProcess::Setup()) {
        server = std::make_unique<ServerProcess>(setup);
        ASSERT_TRUE(server->started()) << server->log();
    }
    // A server whose camera never delivers a frame, and a client that has started its
    // video (64 x 48 pixels of 8 bits).
    std::unique_ptr<LineClient> videoWithoutFrames() {
        ServerProcess::Setup setup;
        // fault=novideo lets video start but never yields a frame; 64 × 48 at 8 bits makes a frame
        // 3072 bytes.
        setup.camera = "camera width=64 height=48 fault=novideo";
        start(setup);
        auto c = std::make_unique<LineClient>(server->port());
        EXPECT_EQ(c->ask("KolviOpenCamera\n"), "0");
        EXPECT_EQ(c->ask("KolviInitCamera\n"), "0");
        EXPECT_EQ(c->ask("KolviStartVideoCapture\n"), "0");
        return c;
    }
    void TearDown() override {
        // Tests that terminate and reset the server themselves leave it null, so it is not stopped
        // twice.
        if (server) {
            EXPECT_EQ(server->terminate(), 0) << server->log();
            EXPECT_NE(server->log().find("stopped"), std::string::npos) << server->log();
        }
    }
};

// Polls `done` until it holds, at most kMaxPolls times.
template <typename F>
bool pollUntil(F done) {
    for (int i = 0; i < kMaxPolls; ++i) {
        // The condition is checked before each pause, so a condition that already holds returns at
        // once without sleeping.
        if (done()) return true;
        std::this_thread::sleep_for(kPollPause);
    }
    return false;
}

}  // namespace

TEST_F(OrvikServerFixture, CameraThroughTheProtocolClient) {
    start();
    Orvik orvik("127.0.0.1", server->port(), true);
    ASSERT_EQ(orvik.open(), 0);  // the application's outer hold
    EXPECT_EQ(orvik.getNumKolvi(), 1);
    EXPECT_EQ(orvik.getCameraProperty(), 0);
    EXPECT_EQ(orvik.maxWidth(), kWidth);
    EXPECT_EQ(orvik.maxHeight(), kHeight);
    EXPECT_EQ(orvik.bitDepth(), 12);
    EXPECT_EQ(orvik.name(), "Test Cam");

    // count() reads 2 here, 1 after closeKolvi and 0 after close, so open() and setupKolvi() each
    // add one hold.
    ASSERT_EQ(orvik.setupKolvi(), 0);
    EXPECT_EQ(orvik.count(), 2);
    EXPECT_EQ(orvik.setROIFormatW(kWidth, kHeight, 1, kRaw16), 0);
    int w = 0, h = 0, b = 0, t = 0;
    EXPECT_EQ(orvik.getROIFormatW(&w, &h, &b, &t), 0);
    EXPECT_EQ(std::vector<int>({w, h, b, t}), std::vector<int>({kWidth, kHeight, 1, kRaw16}));
    EXPECT_EQ(orvik.setStartPosX(0, 0), 0);
    int x = -1, y = -1;
    EXPECT_EQ(orvik.getStartPosX(&x, &y), 0);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(orvik.setControl(kExposureControl, 2000), 0);
    int exposure = 0;
    EXPECT_EQ(orvik.getControl(kExposureControl, &exposure), 0);
    EXPECT_EQ(exposure, 2000);

    // One exposure, polled to its end and read as a 16-bit frame.
    ASSERT_EQ(orvik.startExposure(), 0);
    // Keeps polling while the status request fails or reports 1 (still exposing); the expectation
    // below needs 2, the finished state that has an image.
    ASSERT_TRUE(pollUntil([&] { return orvik.getExpStatus() == 0 && orvik.expStatus() != 1; }));
    EXPECT_EQ(orvik.expStatus(), 2);
    std::vector<uint16_t> frame(size_t{kWidth} * kHeight, 0);
    // The size is in bytes: 640 × 480 pixels × 2 bytes is 614400.
    ASSERT_EQ(orvik.getDataAfterExp(frame.data(), frame.size() * 2), 0);
    uint16_t brightest = 0;
    for (const uint16_t v : frame) brightest = std::max(brightest, v);
    EXPECT_GT(brightest, 0);  // a real picture arrived, not an empty buffer

    // A wrong size is refused before anything is sent, and the connection goes on.
    EXPECT_NE(orvik.getDataAfterExp(frame.data(), frame.size()), 0);
    EXPECT_EQ(orvik.getNumKolvi(), 1);

    // A long exposure stopped before its end: it no longer runs and gives no image.
    EXPECT_EQ(orvik.setControl(kExposureControl, kLongExposureUs), 0);
    ASSERT_EQ(orvik.startExposure(), 0);
    ASSERT_EQ(orvik.getExpStatus(), 0);
    EXPECT_EQ(orvik.expStatus(), 1);
    EXPECT_EQ(orvik.stopExposure(), 0);
    ASSERT_EQ(orvik.getExpStatus(), 0);
    EXPECT_NE(orvik.expStatus(), 1);
    EXPECT_NE(orvik.expStatus(), 2);
    EXPECT_NE(orvik.getDataAfterExp(frame.data(), frame.size() * 2), 0);
    EXPECT_EQ(orvik.getNumKolvi(), 1);
    // Returns to the short exposure so the video below does not run at 60 s.
    EXPECT_EQ(orvik.setControl(kExposureControl, 2000), 0);

    // Video: one frame, then stop.
    ASSERT_EQ(orvik.startVideoCapture(), 0);
    std::vector<uint16_t> video(size_t{kWidth} * kHeight, 0);
    // Polled because getVideoData can fail until the first frame arrives.
    EXPECT_TRUE(pollUntil([&] {
        return orvik.getVideoData(video.data(), video.size() * 2, Orvik::kVideoWaitMs) == 0;
    }));
    EXPECT_EQ(orvik.getDroppedFrames(), 0);
    EXPECT_EQ(orvik.stopVideoCapture(), 0);

    EXPECT_EQ(orvik.closeKolvi(), 0);
    EXPECT_EQ(orvik.count(), 1);
    orvik.close();
    EXPECT_EQ(orvik.count(), 0);
}

TEST_F(OrvikServerFixture, WheelThroughTheProtocolClient) {
    if (!ServerProcess::haveWheels()) GTEST_SKIP() << "simulated wheels not built";
    start();
    Orvik orvik("127.0.0.1", server->port(), true);
    EXPECT_EQ(orvik.getNumTevra(), 1);
    ASSERT_EQ(orvik.openTevra(), 0);
    EXPECT_EQ(orvik.getProperty(), 0);
    // Five slots means positions 0 to 4, which is why setPosition(5) below is refused.
    EXPECT_EQ(orvik.numSlots(), 5);
    EXPECT_EQ(orvik.tevraName(), "Tevra");
    EXPECT_EQ(orvik.getDirection(), 0);
    EXPECT_EQ(orvik.uniDir(), 0);
    ASSERT_EQ(orvik.setPosition(3), 0);
    EXPECT_TRUE(pollUntil([&] { return orvik.getPosition() == 0 && orvik.position() == 3; }));
    EXPECT_NE(orvik.setPosition(5), 0);  // there is no sixth slot
    ASSERT_EQ(orvik.calibrate(), 0);
    // After calibration the test only requires a successful read with a non-negative position, not
    // a particular slot.
    EXPECT_TRUE(pollUntil([&] { return orvik.getPosition() == 0 && orvik.position() >= 0; }));
    EXPECT_EQ(orvik.closeTevra(), 0);
    // No open() was called in this test, so no hold is left once the wheel is closed.
    EXPECT_EQ(orvik.count(), 0);
}

TEST_F(OrvikServerFixture, RefusesBadRequestsAndKeepsServing) {
    start();
    LineClient c(server->port());
    ASSERT_TRUE(c.connected());
    const struct {
        const char* request;
        const char* reply;
    } beforeOpen[] = {
        {"KolviGetROIFormat\n", "107 0 0 1 0"},
        {"KolviStopExposure\n", "107"},
        {"KolviGetDataAfterExp 614400\n", "107"},
    };
    // Before the camera is opened, each of these answers 107; the ROI reply still carries its four
    // fields.
    for (const auto& row : beforeOpen) EXPECT_EQ(c.ask(row.request), row.reply) << row.request;
    ASSERT_EQ(c.ask("KolviOpenCamera\n"), "0");
    ASSERT_EQ(c.ask("KolviInitCamera\n"), "0");
    ASSERT_EQ(c.ask("KolviSetROIFormat 640 480 1 2\n"), "0");
    const struct {
        const char* request;
        // Code 100 covers unknown or wrongly cased commands and empty lines; 101 covers wrong
        // argument counts and values that are not whole numbers or do not fit, such as 4294967296
        // (2^32); 102 covers sizes that parse but do not match the 640 × 480 16-bit region, 614400
        // bytes. 18446744073709551615 (2^64 − 1) still parses and gets 102, while the 23-digit
        // value overflows and gets 101. The last row shows a carriage return before the line feed
        // is accepted.
        const char* reply;
    } table[] = {
        {"KolviFoo\n", "100"},
        {"\n", "100"},
        {"kolvigetnum\n", "100"},
        {"KolviSetControlValue 1\n", "101"},
        {"KolviSetControlValue 1 2 3\n", "101"},
        {"KolviSetControlValue one 2\n", "101"},
        {"KolviSetControlValue 1 2.5\n", "101"},
        {"KolviSetControlValue 1 4294967296\n", "101"},
        {"KolviGetNum now\n", "101"},
        {"KolviStopExposure now\n", "101"},
        {"KolviSetROIFormat 99999 480 1 2\n", "101"},
        {"KolviSetROIFormat 640 480 1 7\n", "101"},
        {"KolviGetDataAfterExp 12\n", "102"},
        {"KolviGetDataAfterExp 307200\n", "102"},  // the 8-bit size of a 16-bit region
        {"KolviGetDataAfterExp 18446744073709551615\n", "102"},
        {"KolviGetDataAfterExp 99999999999999999999999\n", "101"},
        {"KolviGetDataAfterExp -614400\n", "101"},
        {"KolviGetVideoData 614400 -5\n", "101"},
        {"KolviGetVideoData 614400\n", "101"},
        {"KolviGetROIFormat\r\n", "0 640 480 1 2"},
    };
    for (const auto& row : table) EXPECT_EQ(c.ask(row.request), row.reply) << row.request;
    // An endless line gets one refusal, then the next request is served.
    c.send(std::string(100000, 'K'));
    c.send("\n");
    EXPECT_EQ(c.line(), "105");
    EXPECT_EQ(c.ask("KolviGetNum\n"), "1");
    EXPECT_EQ(c.ask("KolviCloseCamera\n"), "0");
    // The refusals are logged with the request text, its code and a reason.
    EXPECT_TRUE(server->waitForLog("\"KolviFoo\" -> 100 (unknown command)"));
    EXPECT_TRUE(server->waitForLog("longer than 127 bytes"));
}

TEST_F(OrvikServerFixture, NoFrameYetIsAnAnswerNotALoggedFailure) {
    const std::unique_ptr<LineClient> client = videoWithoutFrames();
    LineClient& c = *client;
    // 3072 bytes matches 64 × 48 at 8 bits, so only the missing frame prevents a "0"; the last
    // field is the wait in milliseconds.
    const std::string noFrame = c.ask("KolviGetVideoData 3072 10\n");  // 64 x 48 x 8 bits
    EXPECT_NE(noFrame, "0");
    EXPECT_NE(noFrame, "<closed>");
    // One byte short of the frame size, so this is a size refusal, not a missing frame.
    EXPECT_EQ(c.ask("KolviGetVideoData 3071 10\n"), "102");  // a refusal is still logged
    EXPECT_EQ(c.ask("KolviStopVideoCapture\n"), "0");
    // The server is stopped before the log is read so that all its lines are written; resetting it
    // afterwards keeps TearDown from stopping it a second time.
    EXPECT_EQ(server->terminate(), 0);
    const std::string log = server->log();
    // A missing frame leaves no log entry, while the refusal just below it does.
    EXPECT_EQ(log.find("\"KolviGetVideoData 3072 10\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"KolviGetVideoData 3071 10\" -> 102"), std::string::npos) << log;
    server.reset();
}

TEST_F(OrvikServerFixture, FramesRequestsWhateverTheSegments) {
    start();
    LineClient c(server->port());
    ASSERT_TRUE(c.connected());
    // One request split over several segments.
    for (const char* part : {"Kol", "viGet", "Num", "\n"}) {
        c.send(part);
        // The 5 ms pauses keep the parts from reaching the server together, so it has to join the
        // pieces itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(c.line(), "1");
    // Several requests in one segment: one reply each, in order.
    c.send("KolviGetNum\nKolviNope\nKolviGetNum\n");
    EXPECT_EQ(c.line(), "1");
    EXPECT_EQ(c.line(), "100");
    EXPECT_EQ(c.line(), "1");
}

TEST_F(OrvikServerFixture, TooManyClientsAreRefusedAndLaterServed) {
    ServerProcess::Setup setup;
    setup.arguments = {"--max-clients", "1"};
    start(setup);
    // The first client holds the only place for the rest of the test, until it is reset below.
    auto first = std::make_unique<LineClient>(server->port());
    ASSERT_EQ(first->ask("KolviGetNum\n"), "1");
    {
        LineClient second(server->port());
        EXPECT_EQ(second.line(), "104");
        EXPECT_EQ(second.line(), "<closed>");
    }
    EXPECT_TRUE(server->waitForLog("too many clients"));
    {
        Orvik refused("127.0.0.1", server->port(), true);
        EXPECT_EQ(refused.getNumKolvi(), -1);  // "104" is a refusal, not 104 cameras
    }
    first.reset();
    // Once the first has gone, its place is free again (the server notices within a
    // fraction of a second).
    EXPECT_TRUE(pollUntil([&] {
        LineClient next(server->port());
        return next.ask("KolviGetNum\n") == "1";
    }));
}

TEST_F(OrvikServerFixture, IdleAndTricklingClientsAreClosedSoOthersAreServed) {
    ServerProcess::Setup setup;
    setup.arguments = {"--max-clients", "2", "--idle-timeout", "0.3"};
    start(setup);
    LineClient idle(server->port());
    LineClient trickling(server->port());
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(trickling.connected());
    // The log counts clients as "(n of at most m)", so this waits until both connections are
    // registered.
    EXPECT_TRUE(server->waitForLog("(2 of at most 2)"));
    // One byte at a time, never a whole request, for twice the idle time-out.
    for (int i = 0; i < 12; ++i) {
        trickling.send("K");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(idle.line(), "<closed>");
    EXPECT_EQ(trickling.line(), "<closed>");
    EXPECT_TRUE(server->waitForLog("no request for 0.3 s, closed"));
    // The places are free again, and a client that keeps asking is served past the
    // time-out.
    LineClient busy(server->port());
    // Eight requests 60 ms apart span about 480 ms, beyond the 0.3 s time-out, yet each gap is
    // well below it.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(busy.ask("KolviGetNum\n"), "1") << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
}

TEST_F(OrvikServerFixture, IdleClientsMakeRoomForANewOneWhenAllPlacesAreTaken) {
    ServerProcess::Setup setup;
    setup.arguments = {"--max-clients", "2", "--idle-timeout", "2"};  // room after 0.5 s
    start(setup);
    LineClient asked(server->port());
    LineClient silent(server->port());
    ASSERT_EQ(asked.ask("KolviGetNum\n"), "1");
    EXPECT_TRUE(server->waitForLog("(2 of at most 2)"));
    // 700 ms passes the 0.5 s noted above, while staying far below the 2 s time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto t0 = std::chrono::steady_clock::now();
    LineClient next(server->port());
    EXPECT_EQ(next.ask("KolviGetNum\n"), "1");
    EXPECT_TRUE(server->waitForLog("closed to make room for a new client"));
    // Served within 1 s of connecting, well before 2 s, so the server made room by closing an idle
    // client rather than waiting for a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));  // not the time-out
    // The one idle the longest went; the other still has its place.
    EXPECT_EQ(silent.line(), "<closed>");
    EXPECT_EQ(asked.ask("KolviGetNum\n"), "1");
}

TEST_F(OrvikServerFixture, LongFrameWaitDoesNotStallOtherClients) {
    const std::unique_ptr<LineClient> waiting = videoWithoutFrames();
    // The request asks the server to wait up to 60000 ms for a frame the camera never produces;
    // the 100 ms pause lets that wait begin before the other client connects.
    waiting->send("KolviGetVideoData 3072 60000\n");  // no frame will come
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LineClient other(server->port());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(other.ask("KolviGetROIFormat\n"), "0 64 48 1 0");
    // The first field is the result code, so "0 " means the status request succeeded while the
    // other client is still waiting.
    EXPECT_EQ(other.ask("KolviGetExpStatus\n").substr(0, 2), "0 ");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // TearDown stops the server: the waiting client must not hold that up.
}

TEST_F(OrvikServerFixture, ClientReconnectsQuietlyWhenTheServerClosedItsIdleLink) {
    ServerProcess::Setup setup;
    setup.arguments = {"--idle-timeout", "0.2"};
    start(setup);
    Orvik orvik("127.0.0.1", server->port(), true);
    ASSERT_EQ(orvik.open(), 0);
    EXPECT_EQ(orvik.getNumKolvi(), 1);
    // Waits until the server has closed the idle link before the next request, which must still
    // succeed.
    EXPECT_TRUE(server->waitForLog("no request for 0.2 s, closed"));
    EXPECT_EQ(orvik.getNumKolvi(), 1);
    EXPECT_EQ(orvik.takeLoss(), 0);  // nothing the user needs to hear of
    orvik.close();
}

TEST_F(OrvikServerFixture, KilledAndRestartedServerTakesTheNextExposure) {
    start();
    const uint16_t port = server->port();
    Orvik orvik("127.0.0.1", port, true);
    ASSERT_EQ(orvik.open(), 0);  // the application's outer hold
    ASSERT_EQ(orvik.setupKolvi(), 0);
    ASSERT_EQ(orvik.setROIFormatW(kWidth, kHeight, 1, kRaw16), 0);
    ASSERT_EQ(orvik.setControl(kExposureControl, 2000), 0);
    std::vector<uint16_t> frame(size_t{kWidth} * kHeight, 0);
    auto expose = [&] {
        if (orvik.startExposure() != 0) return false;
        // Stops polling when the status request fails as well as when the exposure ends, so a dead
        // server ends the wait quickly instead of after the full 20 s.
        if (!pollUntil([&] { return orvik.getExpStatus() != 0 || orvik.expStatus() != 1; })) {
            return false;
        }
        return orvik.expStatus() == 2 && orvik.getDataAfterExp(frame.data(), frame.size() * 2) == 0;
    };
    ASSERT_TRUE(expose());

    server.reset();  // SIGKILL
    // With the server gone, the status request fails and the client reports a loss and no
    // connection.
    EXPECT_NE(orvik.getExpStatus(), 0);
    EXPECT_NE(orvik.takeLoss(), 0);
    EXPECT_FALSE(orvik.connected());

    ServerProcess::Setup again;
    // The same port as before, since the Orvik client was built with that port.
    again.arguments = {"--port", std::to_string(port)};
    start(again);
    const auto back = std::chrono::steady_clock::now();
    // None of the earlier setup calls are repeated here; expose() is the only thing the test does
    // again.
    EXPECT_TRUE(expose());
    EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(5));
    EXPECT_TRUE(orvik.connected());
    EXPECT_EQ(orvik.takeLoss(), 0);
    EXPECT_EQ(orvik.closeKolvi(), 0);
    orvik.close();
}

TEST_F(OrvikServerFixture, StopsOnSigtermWithAClientConnected) {
    start();
    LineClient idle(server->port());
    // The request only makes sure the server has accepted and registered this client before
    // SIGTERM is sent.
    ASSERT_EQ(idle.ask("TevraGetNum\n").empty(), false);
    EXPECT_TRUE(server->waitForLog("client 127.0.0.1:"));
    // TearDown sends SIGTERM and expects a clean exit.
}

// runServerToEnd returns the exit status: 0 for --help and 2 for each bad option, with "see
// --help" in the error text.
TEST(OrvikServerOptions, HelpWarnsAndBadOptionsFail) {
    std::string out;
    EXPECT_EQ(runServerToEnd({"--help"}, &out), 0);
    EXPECT_NE(out.find("no authentication"), std::string::npos) << out;
    EXPECT_NE(out.find("--listen"), std::string::npos) << out;
    EXPECT_NE(out.find("52311"), std::string::npos) << out;
    EXPECT_NE(out.find("--idle-timeout"), std::string::npos) << out;
    // 70000 is above the 65535 maximum for a TCP port; the other cases are a non-number, a host
    // name rather than an address, a missing value, zero values and an unknown option.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--port", "70000"},
                                                {"--port", "x"},
                                                {"--listen", "localhost"},
                                                {"--listen"},
                                                {"--max-clients", "0"},
                                                {"--idle-timeout", "0"},
                                                {"--idle-timeout", "soon"},
                                                {"--frobnicate"}}) {
        std::string err;
        EXPECT_EQ(runServerToEnd(bad, &err), 2) << bad[0];
        EXPECT_NE(err.find("see --help"), std::string::npos) << err;
    }
}

TEST(OrvikServerOptions, PortInUseEndsWithAnError) {
    ServerProcess first{ServerProcess::Setup()};
    ASSERT_TRUE(first.started()) << first.log();
    std::string out;
    // A second server asked for the port the first holds exits with status 1 and names the address
    // it could not listen on.
    EXPECT_EQ(runServerToEnd({"--port", std::to_string(first.port())}, &out), 1);
    EXPECT_NE(out.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
              std::string::npos)
        << out;
    EXPECT_EQ(first.terminate(), 0);
}
