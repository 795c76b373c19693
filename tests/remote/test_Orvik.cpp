#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "remote/Orvik.h"

namespace {

// A server that answers every line with the same text.
FakeServer::Script always(const std::string& reply) {
    return [reply](const std::string&) { return FakeReply{reply, false}; };
}

struct OrvikFixture : ::testing::Test {
    std::unique_ptr<FakeServer> server;
    std::unique_ptr<Orvik> orvik;

    void serve(FakeServer::Script script) {
        server = std::make_unique<FakeServer>(std::move(script));
        orvik = std::make_unique<Orvik>("127.0.0.1", server->port(), true);
    }
};

// One row: the call, the reply the server gives, the request line expected, the result.
struct CommandCase {
    const char* what;
    std::function<int(Orvik&)> call;
    const char* reply;
    const char* request;
    int result;
    std::function<void(const Orvik&)> check;
};

void noCheck(const Orvik&) {}

}  // namespace

TEST_F(OrvikFixture, EachCommandSendsItsLineParsesItsReplyAndCaches) {
    int value = -7;
    int w = 0, h = 0, b = 0, t = 0, x = 0, y = 0;
    const std::vector<CommandCase> cases = {
        {"camera count", [](Orvik& o) { return o.getNumKolvi(); }, "2", "KolviGetNum", 2, noCheck},
        {"set control", [](Orvik& o) { return o.setControl(1, 250000); }, "0",
         "KolviSetControlValue 1 250000", 0, noCheck},
        {"negative control value", [](Orvik& o) { return o.setControl(16, -15); }, "0",
         "KolviSetControlValue 16 -15", 0, noCheck},
        {"control read with failure status keeps the value",
         [&](Orvik& o) { return o.getControl(8, &value); }, "3 250", "KolviGetControlValue 8", 3,
         [&](const Orvik&) { EXPECT_EQ(value, 250); }},
        {"set region", [](Orvik& o) { return o.setROIFormatW(640, 480, 2, 2); }, "0",
         "KolviSetROIFormat 640 480 2 2", 0, noCheck},
        {"read region", [&](Orvik& o) { return o.getROIFormatW(&w, &h, &b, &t); }, "0 320 240 2 1",
         "KolviGetROIFormat", 0,
         [&](const Orvik& o) {
             EXPECT_EQ(w, 320);
             EXPECT_EQ(h, 240);
             EXPECT_EQ(b, 2);
             EXPECT_EQ(t, 1);
             EXPECT_EQ(o.width(), 320);
             EXPECT_EQ(o.height(), 240);
             EXPECT_EQ(o.binning(), 2);
             EXPECT_EQ(o.imageType(), 1);
         }},
        {"set origin caches on success", [](Orvik& o) { return o.setStartPosX(10, 20); }, "0",
         "KolviSetStartPos 10 20", 0,
         [](const Orvik& o) {
             EXPECT_EQ(o.startX(), 10);
             EXPECT_EQ(o.startY(), 20);
         }},
        {"refused origin is not cached", [](Orvik& o) { return o.setStartPosX(99, 98); }, "5",
         "KolviSetStartPos 99 98", 5,
         [](const Orvik& o) {
             EXPECT_EQ(o.startX(), 10);
             EXPECT_EQ(o.startY(), 20);
         }},
        {"read origin", [&](Orvik& o) { return o.getStartPosX(&x, &y); }, "0 4 6",
         "KolviGetStartPos", 0,
         [&](const Orvik& o) {
             EXPECT_EQ(x, 4);
             EXPECT_EQ(y, 6);
             EXPECT_EQ(o.startX(), 4);
             EXPECT_EQ(o.startY(), 6);
         }},
        {"start exposure", [](Orvik& o) { return o.startExposure(); }, "0", "KolviStartExposure", 0,
         [](const Orvik& o) { EXPECT_EQ(o.expStatus(), 1); }},
        {"exposure status", [](Orvik& o) { return o.getExpStatus(); }, "0 2", "KolviGetExpStatus",
         0, [](const Orvik& o) { EXPECT_EQ(o.expStatus(), 2); }},
        {"start video", [](Orvik& o) { return o.startVideoCapture(); }, "0",
         "KolviStartVideoCapture", 0, noCheck},
        {"dropped frames", [](Orvik& o) { return o.getDroppedFrames(); }, "0 17",
         "KolviGetDroppedFrames", 0, [](const Orvik& o) { EXPECT_EQ(o.droppedFrames(), 17); }},
        {"stop video", [](Orvik& o) { return o.stopVideoCapture(); }, "0", "KolviStopVideoCapture",
         0, noCheck},
        {"wheel count", [](Orvik& o) { return o.getNumTevra(); }, "1", "TevraGetNum", 1, noCheck},
        {"wheel description", [](Orvik& o) { return o.getProperty(); }, "0 3 7 Tevra",
         "TevraGetProperty", 0,
         [](const Orvik& o) {
             EXPECT_EQ(o.tevra_id(), 3);
             EXPECT_EQ(o.numSlots(), 7);
             EXPECT_EQ(o.tevraName(), "Tevra");
         }},
        {"refused wheel description keeps the name", [](Orvik& o) { return o.getProperty(); },
         "4 5 9 Other", "TevraGetProperty", 4,
         [](const Orvik& o) {
             EXPECT_EQ(o.tevra_id(), 5);
             EXPECT_EQ(o.numSlots(), 9);
             EXPECT_EQ(o.tevraName(), "Tevra");
         }},
        {"turning mode", [](Orvik& o) { return o.getDirection(); }, "0 1", "TevraGetDirection", 0,
         [](const Orvik& o) { EXPECT_EQ(o.uniDir(), 1); }},
        {"moving wheel", [](Orvik& o) { return o.getPosition(); }, "0 -1", "TevraGetPosition", 0,
         [](const Orvik& o) { EXPECT_EQ(o.position(), -1); }},
        {"position without value keeps the cache", [](Orvik& o) { return o.getPosition(); }, "0",
         "TevraGetPosition", 0, [](const Orvik& o) { EXPECT_EQ(o.position(), -1); }},
        {"move", [](Orvik& o) { return o.setPosition(4); }, "0", "TevraSetPosition 4", 0, noCheck},
        {"calibrate", [](Orvik& o) { return o.calibrate(); }, "0", "TevraCalibrate", 0, noCheck},
        {"reply without a number counts as success", [](Orvik& o) { return o.calibrate(); },
         "OK fine", "TevraCalibrate", 0, noCheck},
        {"server status passed on", [](Orvik& o) { return o.setPosition(9); }, "17 bad slot",
         "TevraSetPosition 9", 17, noCheck},
    };
    std::string nextReply;
    serve([&](const std::string&) { return FakeReply{nextReply + "\n", false}; });
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.what);
        nextReply = c.reply;
        const size_t before = server->lines().size();
        EXPECT_EQ(c.call(*orvik), c.result);
        const std::vector<std::string> lines = server->lines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), c.request);
        c.check(*orvik);
    }
    EXPECT_EQ(orvik->count(), 0);
}

TEST_F(OrvikFixture, CameraDescriptionCachesFiveNumbersAndTheWholeName) {
    serve(always("640 480 1 0 12 Kolvi Mini Cam\n"));
    EXPECT_EQ(orvik->getCameraProperty(), 0);
    EXPECT_EQ(orvik->maxWidth(), 640);
    EXPECT_EQ(orvik->maxHeight(), 480);
    EXPECT_EQ(orvik->hasCooler(), 1);
    EXPECT_EQ(orvik->isColor(), 0);
    EXPECT_EQ(orvik->bitDepth(), 12);
    EXPECT_EQ(orvik->name(), "Kolvi Mini Cam");
}

TEST_F(OrvikFixture, CameraDescriptionFieldsAreSplitAtSingleSpaces) {
    serve(always("1 2  4 5 Cam  X\n"));  // an empty third field, two blanks in the name
    EXPECT_EQ(orvik->getCameraProperty(), 0);
    EXPECT_EQ(orvik->maxWidth(), 1);
    EXPECT_EQ(orvik->maxHeight(), 2);
    EXPECT_EQ(orvik->hasCooler(), 0);
    EXPECT_EQ(orvik->isColor(), 4);
    EXPECT_EQ(orvik->bitDepth(), 5);
    EXPECT_EQ(orvik->name(), "Cam  X");
}

TEST_F(OrvikFixture, ShortCameraDescriptionLeavesTheRestCached) {
    std::string reply = "100 200 1 1 16 First\n";
    serve([&](const std::string&) { return FakeReply{reply, false}; });
    ASSERT_EQ(orvik->getCameraProperty(), 0);
    reply = "300 400\n";
    EXPECT_EQ(orvik->getCameraProperty(), 0);
    EXPECT_EQ(orvik->maxWidth(), 300);
    EXPECT_EQ(orvik->maxHeight(), 400);
    EXPECT_EQ(orvik->hasCooler(), 1);
    EXPECT_EQ(orvik->bitDepth(), 16);
    EXPECT_EQ(orvik->name(), "First");
}

TEST_F(OrvikFixture, SetupTakesAHoldAndReadsTheDescription) {
    serve([](const std::string& line) {
        return FakeReply{line == "KolviGetCameraProperty" ? "4144 2822 1 0 16 Kolvi X\n" : "0\n",
                         false};
    });
    ASSERT_EQ(orvik->setupKolvi(), 0);
    EXPECT_EQ(orvik->count(), 1);
    EXPECT_EQ(orvik->maxWidth(), 4144);
    EXPECT_EQ(orvik->maxHeight(), 2822);
    EXPECT_EQ(orvik->bitDepth(), 16);
    EXPECT_EQ(orvik->name(), "");  // not read by the set-up
    EXPECT_EQ(server->lines(), (std::vector<std::string>{"KolviOpenCamera", "KolviInitCamera",
                                                         "KolviGetCameraProperty"}));
    EXPECT_EQ(orvik->closeKolvi(), 0);
    EXPECT_EQ(orvik->count(), 0);
    EXPECT_EQ(server->connections(), 1);
}

TEST_F(OrvikFixture, RefusedCameraOpenStopsTheSetupButKeepsTheHold) {
    serve(always("6\n"));
    EXPECT_EQ(orvik->setupKolvi(), 6);
    EXPECT_EQ(server->lines(), std::vector<std::string>{"KolviOpenCamera"});
    EXPECT_EQ(orvik->count(), 1);
    EXPECT_EQ(orvik->closeKolvi(), 6);  // gives the hold back even when refused
    EXPECT_EQ(orvik->count(), 0);
}

TEST_F(OrvikFixture, WheelHoldLastsFromOpenToClose) {
    serve(always("0\n"));
    EXPECT_EQ(orvik->openTevra(), 0);
    EXPECT_EQ(orvik->count(), 1);
    EXPECT_EQ(orvik->getPosition(), 0);
    EXPECT_EQ(orvik->closeTevra(), 0);
    EXPECT_EQ(orvik->count(), 0);
    EXPECT_EQ(server->lines(),
              (std::vector<std::string>{"TevraOpen", "TevraGetPosition", "TevraClose"}));
    EXPECT_EQ(server->connections(), 1);
}

TEST(Orvik, CountsAreMinusOneWithoutServer) {
    Orvik orvik("127.0.0.1", unusedLoopbackPort(), true);
    EXPECT_EQ(orvik.getNumKolvi(), -1);
    EXPECT_EQ(orvik.getNumTevra(), -1);
    EXPECT_EQ(orvik.setupKolvi(), TCPIP_Connection::kErrOpen);
    EXPECT_EQ(orvik.count(), 0);
}

TEST(Orvik, OfflineClientSucceedsWithoutTouchingTheImage) {
    Orvik orvik("nowhere", Orvik::kDefaultPort, false);
    std::vector<unsigned char> image(100, 0xAB);
    EXPECT_EQ(orvik.setupKolvi(), 0);
    EXPECT_EQ(orvik.getDataAfterExp(image.data(), image.size()), 0);
    EXPECT_EQ(image[0], 0xAB);
    EXPECT_EQ(orvik.closeKolvi(), 0);
    EXPECT_EQ(orvik.count(), 0);
}

// ---- image transfer --------------------------------------------------------------

namespace {

std::string pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    return bytes;
}

}  // namespace

TEST_F(OrvikFixture, ImageArrivesWholeAfterTheReplyLine) {
    const size_t n = size_t{4144} * 2 * 50;
    const std::string payload = pattern(n);
    serve([&](const std::string& line) {
        if (line == "KolviGetDataAfterExp " + std::to_string(n))
            return FakeReply{"0\n" + payload, false};
        return FakeReply{"0\n", false};
    });
    std::vector<char> image(n);
    ASSERT_EQ(orvik->getDataAfterExp(image.data(), n), 0);
    EXPECT_EQ(std::memcmp(image.data(), payload.data(), n), 0);
    EXPECT_EQ(orvik->count(), 0);
}

TEST_F(OrvikFixture, VideoFrameRequestCarriesSizeAndWait) {
    const size_t n = size_t{640} * 480;
    const std::string payload = pattern(n);
    serve([&](const std::string& line) {
        if (line == "KolviGetVideoData 307200 350") return FakeReply{"0\n" + payload, false};
        return FakeReply{"8\n", false};
    });
    std::vector<char> frame(n);
    ASSERT_EQ(orvik->getVideoData(frame.data(), n, Orvik::kVideoWaitMs), 0);
    EXPECT_EQ(std::memcmp(frame.data(), payload.data(), n), 0);
}

TEST_F(OrvikFixture, RefusedImageReturnsTheStatusAndLeavesTheBuffer) {
    serve(always("12\n"));
    std::vector<char> frame(1000, 'z');
    EXPECT_EQ(orvik->getVideoData(frame.data(), frame.size(), 350), 12);
    EXPECT_EQ(frame[0], 'z');
    EXPECT_EQ(orvik->count(), 0);
}

TEST_F(OrvikFixture, FortyByteImageIsShortWithoutReadingThePayload) {
    serve([](const std::string& line) {
        return FakeReply{
            line.rfind("KolviGetDataAfterExp", 0) == 0 ? "0\n" + std::string(40, 'p') : "0 1\n",
            false};
    });
    std::vector<char> image(40, 'q');
    EXPECT_EQ(orvik->getDataAfterExp(image.data(), image.size()), Orvik::kShortPayload);
    EXPECT_EQ(image, std::vector<char>(40, 'q'));
}

TEST_F(OrvikFixture, HalfAPayloadIsShortAfterTheChunkWaitAndKeepsWhatCame) {
    const size_t n = 4200;
    const std::string payload = pattern(n);
    serve([&](const std::string&) { return FakeReply{"0\n" + payload.substr(0, n / 2), false}; });
    std::vector<char> image(n, 0);
    EXPECT_EQ(orvik->getDataAfterExp(image.data(), n), Orvik::kShortPayload);
    EXPECT_EQ(std::memcmp(image.data(), payload.data(), n / 2), 0);
    EXPECT_EQ(orvik->count(), 0);
}

TEST_F(OrvikFixture, ServerGoneMidTransferIsShortAtOnce) {
    const size_t n = 10000;
    serve([&](const std::string&) { return FakeReply{"0\n" + pattern(n / 3), true}; });
    ASSERT_EQ(orvik->open(), 0);  // the application's outer hold keeps the socket
    std::vector<char> image(n, 0);
    EXPECT_EQ(orvik->getDataAfterExp(image.data(), n), Orvik::kShortPayload);
    // The connection is gone: the next request on it reports the exchange failure.
    EXPECT_EQ(orvik->getNumKolvi(), -1);
    orvik->close();
}

TEST_F(OrvikFixture, ServerGoneBeforeTheReplyGivesTheExchangeCode) {
    serve([](const std::string&) { return FakeReply{"", true}; });
    std::vector<char> image(100, 0);
    EXPECT_EQ(orvik->getDataAfterExp(image.data(), image.size()), TCPIP_Connection::kErrNoData);
    EXPECT_EQ(orvik->count(), 0);
}

TEST_F(OrvikFixture, ConcurrentExchangesNeverInterleave) {
    constexpr size_t kImage = size_t{64} * 1024;
    const std::string payload = pattern(kImage);
    serve([&](const std::string& line) {
        if (line.rfind("KolviGetDataAfterExp", 0) == 0) return FakeReply{"0\n" + payload, false};
        return FakeReply{"0 " + line.substr(line.rfind(' ') + 1) + "\n", false};  // echo
    });
    ASSERT_EQ(orvik->open(), 0);
    constexpr int kRounds = 40;
    std::atomic<int> wrong{0};
    auto reader = [&](int control) {
        for (int i = 0; i < kRounds; ++i) {
            int value = -1;
            if (orvik->getControl(control, &value) != 0 || value != control) ++wrong;
        }
    };
    auto imager = [&] {
        std::vector<char> image(kImage);
        for (int i = 0; i < kRounds / 4; ++i) {
            if (orvik->getDataAfterExp(image.data(), kImage) != 0 ||
                std::memcmp(image.data(), payload.data(), kImage) != 0)
                ++wrong;
        }
    };
    std::thread a(reader, 8), b(reader, 15), c(imager);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(orvik->count(), 1);
    orvik->close();
    EXPECT_EQ(server->connections(), 1);
}

TEST_F(OrvikFixture, StopExposureKeepsTheLinkUnlessTheServerLacksTheCommand) {
    const struct {
        const char* what;
        const char* stopReply;
        int result;
        int connectionsAfter;  // a dropped link is made anew for the next request
    } cases[] = {
        {"stopped", "0", 0, 1},
        {"refused by the camera", "4", 4, 1},
        {"older server without the command", "100", Orvik::kUnknownCommand, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stopReply = c.stopReply;
        serve([stopReply](const std::string& line) {
            return FakeReply{(line == "KolviStopExposure" ? stopReply : "0 1") + "\n", false};
        });
        ASSERT_EQ(orvik->open(), 0);  // the application's outer hold
        ASSERT_EQ(orvik->startExposure(), 0);
        EXPECT_EQ(orvik->stopExposure(), c.result);
        EXPECT_EQ(orvik->getExpStatus(), 0);
        EXPECT_EQ(orvik->expStatus(), 1);
        EXPECT_EQ(server->connections(), c.connectionsAfter);
        EXPECT_EQ(orvik->count(), 1);
        EXPECT_EQ(server->lines(),
                  (std::vector<std::string>{"KolviStartExposure", "KolviStopExposure",
                                            "KolviGetExpStatus"}));
        orvik->close();
    }
}
