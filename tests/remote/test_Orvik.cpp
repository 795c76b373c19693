/*
 * Checks the Orvik client against a FakeServer on loopback. Each test scripts the replies, calls
 * Orvik and compares the request lines the server recorded, the status codes, the values Orvik
 * caches and its count of holds. Later groups cover image payloads read after the reply line,
 * exchanges from several threads, connections dropped after late or short answers, and the replay
 * of device state when a restarted server is reached again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    // The reply is copied into the closure and must carry its own newline, since FakeServer sends
    // bytes exactly as given.
    return [reply](const std::string&) { return FakeReply{reply, false}; };
}

struct OrvikFixture : ::testing::Test {
    std::unique_ptr<FakeServer> server;
    std::unique_ptr<Orvik> orvik;

    // Builds the server first so that its ephemeral port can be handed to Orvik; calling it again
    // replaces both, so counts and lines start over.
    void serve(FakeServer::Script script) {
        server = std::make_unique<FakeServer>(std::move(script));
        orvik = std::make_unique<Orvik>("127.0.0.1", server->port(), true);
    }
};

// One row: the call, the reply the server gives, the request line expected, the result.
struct CommandCase {
    // Each row runs on the shared connection; check runs after the call to inspect out-parameters
    // and the cache.
    const char* what;
    std::function<int(Orvik&)> call;
    const char* reply;
    const char* request;
    int result;
    std::function<void(const Orvik&)> check;
};

void noCheck(const Orvik&) {}

}  // namespace

// Rows run in order and some lean on earlier ones: the refused origin expects the 10 and 20 cached
// by the row before it, and the position without a value expects the -1 cached by the moving
// wheel, so reordering the rows breaks them.
TEST_F(OrvikFixture, EachCommandSendsItsLineParsesItsReplyAndCaches) {
    // Preset away from 250, so the check proves the value is taken from the reply even though the
    // reply's status 3 is returned.
    int value = -7;
    int w = 0, h = 0, b = 0, t = 0, x = 0, y = 0;
    // Reply strings carry no newline; the script below adds it.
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
    // Read by the server thread when a line arrives; each call waits for its answer, so setting it
    // before the call is enough.
    std::string nextReply;
    serve([&](const std::string&) { return FakeReply{nextReply + "\n", false}; });
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.what);
        nextReply = c.reply;
        // Measured per row so that each call must send exactly one line: a retry, an extra probe
        // or a missing request fails the assertion.
        const size_t before = server->lines().size();
        EXPECT_EQ(c.call(*orvik), c.result);
        const std::vector<std::string> lines = server->lines();
        // ASSERT ends the test here, because with a line missing lines.back() would belong to
        // another row.
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), c.request);
        c.check(*orvik);
    }
    // None of the rows leaves a hold behind.
    EXPECT_EQ(orvik->count(), 0);
}

TEST_F(OrvikFixture, CameraDescriptionCachesFiveNumbersAndTheWholeName) {
    // The camera description has no leading status: five numbers, then the rest of the line as the
    // name, spaces included.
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
    // Split as 1, 2, an empty field, 4, 5 and then Cam  X; the empty field gives 0 for hasCooler.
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
    // reply is captured by reference, so the second call gets a description cut off after the
    // height.
    serve([&](const std::string&) { return FakeReply{reply, false}; });
    ASSERT_EQ(orvik->getCameraProperty(), 0);
    // Only width and height come with this reply; the other fields keep what the first call
    // cached.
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
        // Every other command gets a bare success; the description is sent only when it is asked
        // for.
        return FakeReply{line == "KolviGetCameraProperty" ? "4144 2822 1 0 16 Kolvi X\n" : "0\n",
                         false};
    });
    ASSERT_EQ(orvik->setupKolvi(), 0);
    // setupKolvi takes one hold, which closeKolvi gives back.
    EXPECT_EQ(orvik->count(), 1);
    EXPECT_EQ(orvik->maxWidth(), 4144);
    EXPECT_EQ(orvik->maxHeight(), 2822);
    EXPECT_EQ(orvik->bitDepth(), 16);
    EXPECT_EQ(orvik->name(), "");  // not read by the set-up
    // Open, init and description are all the set-up sends, and they all go over one connection.
    EXPECT_EQ(server->lines(), (std::vector<std::string>{"KolviOpenCamera", "KolviInitCamera",
                                                         "KolviGetCameraProperty"}));
    EXPECT_EQ(orvik->closeKolvi(), 0);
    EXPECT_EQ(orvik->count(), 0);
    EXPECT_EQ(server->connections(), 1);
}

TEST_F(OrvikFixture, RefusedCameraOpenStopsTheSetupButKeepsTheHold) {
    // Every line, the close included, is answered with status 6.
    serve(always("6\n"));
    EXPECT_EQ(orvik->setupKolvi(), 6);
    EXPECT_EQ(server->lines(), std::vector<std::string>{"KolviOpenCamera"});
    EXPECT_EQ(orvik->count(), 1);
    EXPECT_EQ(orvik->closeKolvi(), 6);  // gives the hold back even when refused
    EXPECT_EQ(orvik->count(), 0);
}

// The wheel hold from openTevra stays while other commands use the same connection, and closeTevra
// gives it back.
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

// Count replies from 0 to 99 are passed on; 100, 104 and a negative value all come back as -1.
TEST_F(OrvikFixture, ServerRefusalsAreNoDeviceCounts) {
    const struct {
        const char* reply;
        int count;
    } cases[] = {
        {"0", 0}, {"2", 2}, {"99", 99}, {"104", -1}, {"100", -1}, {"-5", -1},
    };
    std::string reply;
    serve([&](const std::string&) { return FakeReply{reply + "\n", false}; });
    for (const auto& c : cases) {
        reply = c.reply;
        EXPECT_EQ(orvik->getNumKolvi(), c.count) << c.reply;
        EXPECT_EQ(orvik->getNumTevra(), c.count) << c.reply;
    }
}

TEST(Orvik, CountsAreMinusOneWithoutServer) {
    // Nothing listens on this port, so counts give -1, the set-up gives the open error and no hold
    // is left over.
    Orvik orvik("127.0.0.1", unusedLoopbackPort(), true);
    EXPECT_EQ(orvik.getNumKolvi(), -1);
    EXPECT_EQ(orvik.getNumTevra(), -1);
    EXPECT_EQ(orvik.setupKolvi(), TCPIP_Connection::kErrOpen);
    EXPECT_EQ(orvik.count(), 0);
}

TEST(Orvik, OfflineClientSucceedsWithoutTouchingTheImage) {
    // With false as the third argument and an unreachable host, set-up, image and close still
    // report success, and the buffer keeps its 0xAB bytes.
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

// Byte i is i*7+3 cut to a char, e.g. 3, 10, 17, so most shifted or mixed-up copies fail memcmp.
std::string pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    return bytes;
}

}  // namespace

TEST_F(OrvikFixture, ImageArrivesWholeAfterTheReplyLine) {
    // 4144 * 2 * 50 = 414400 bytes, sent in one FakeReply right after the status line.
    const size_t n = size_t{4144} * 2 * 50;
    const std::string payload = pattern(n);
    serve([&](const std::string& line) {
        // The request carries the byte count asked for; any other line gets a bare status.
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
        // Expects 640 * 480 = 307200 bytes and kVideoWaitMs written as 350; any other line gets
        // status 8, so a different request fails the call.
        if (line == "KolviGetVideoData 307200 350") return FakeReply{"0\n" + payload, false};
        return FakeReply{"8\n", false};
    });
    std::vector<char> frame(n);
    ASSERT_EQ(orvik->getVideoData(frame.data(), n, Orvik::kVideoWaitMs), 0);
    EXPECT_EQ(std::memcmp(frame.data(), payload.data(), n), 0);
}

TEST_F(OrvikFixture, RefusedImageReturnsTheStatusAndLeavesTheBuffer) {
    // Status 12 has no payload behind it: the code is returned, the buffer keeps its z bytes and
    // no hold remains.
    serve(always("12\n"));
    std::vector<char> frame(1000, 'z');
    EXPECT_EQ(orvik->getVideoData(frame.data(), frame.size(), 350), 12);
    EXPECT_EQ(frame[0], 'z');
    EXPECT_EQ(orvik->count(), 0);
}

TEST_F(OrvikFixture, FortyByteImageIsShortWithoutReadingThePayload) {
    serve([](const std::string& line) {
        // rfind at 0 is a prefix test; 40 bytes do follow, yet the call must report kShortPayload
        // and leave the q bytes alone.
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
    // Only 2100 of 4200 bytes are sent and nothing follows, so the client waits out the 150 ms
    // payload time of shortWaits before giving up.
    serve([&](const std::string&) { return FakeReply{"0\n" + payload.substr(0, n / 2), false}; });
    orvik->setTiming(shortWaits());
    std::vector<char> image(n, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(orvik->getDataAfterExp(image.data(), n), Orvik::kShortPayload);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, shortWaits().payload);
    // The half that did arrive is already in the buffer.
    EXPECT_EQ(std::memcmp(image.data(), payload.data(), n / 2), 0);
    EXPECT_EQ(orvik->count(), 0);
}

TEST_F(OrvikFixture, ServerGoneMidTransferIsShortAtOnce) {
    const size_t n = 10000;
    // Sends a third of the payload and then closes the connection, so the client sees the end of
    // the stream rather than waiting.
    serve([&](const std::string&) { return FakeReply{"0\n" + pattern(n / 3), true}; });
    ASSERT_EQ(orvik->open(), 0);  // the application's outer hold keeps the socket
    std::vector<char> image(n, 0);
    EXPECT_EQ(orvik->getDataAfterExp(image.data(), n), Orvik::kShortPayload);
    // That stream is done with: the next request goes over a new connection.
    EXPECT_EQ(orvik->getNumKolvi(), 0);
    // The first connection plus the new one made for getNumKolvi.
    EXPECT_EQ(server->connections(), 2);
    orvik->close();
}

TEST_F(OrvikFixture, ServerGoneBeforeTheReplyGivesTheExchangeCode) {
    // Closes without sending a byte, so not even a status line arrives.
    serve([](const std::string&) { return FakeReply{"", true}; });
    std::vector<char> image(100, 0);
    EXPECT_EQ(orvik->getDataAfterExp(image.data(), image.size()), TCPIP_Connection::kErrNoData);
    EXPECT_EQ(orvik->count(), 0);
}

TEST_F(OrvikFixture, ConcurrentExchangesNeverInterleave) {
    // 64 KiB images go out while small exchanges run from other threads; a reply taken by the
    // wrong caller shows up as a wrong value or wrong bytes.
    constexpr size_t kImage = size_t{64} * 1024;
    const std::string payload = pattern(kImage);
    serve([&](const std::string& line) {
        if (line.rfind("KolviGetDataAfterExp", 0) == 0) return FakeReply{"0\n" + payload, false};
        // Echoes the last word as the value, e.g. KolviGetControlValue 8 gets 0 8, so each reader
        // can recognise its own answer.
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
        // kRounds / 4 = 10 images, against 40 reads for each reader.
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
    // The outer hold from open is the only one left, and all three threads used that single
    // connection.
    EXPECT_EQ(orvik->count(), 1);
    orvik->close();
    EXPECT_EQ(server->connections(), 1);
}

TEST_F(OrvikFixture, StopExposureKeepsTheLinkUnlessTheServerLacksTheCommand) {
    // A refusal by the camera keeps the connection, but status 100 also drops it, so the status
    // read that follows opens a second connection.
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
        // serve replaces server and client for each row, so connections start again from zero.
        serve([stopReply](const std::string& line) {
            return FakeReply{(line == "KolviStopExposure" ? stopReply : "0 1") + "\n", false};
        });
        ASSERT_EQ(orvik->open(), 0);  // the application's outer hold
        ASSERT_EQ(orvik->startExposure(), 0);
        EXPECT_EQ(orvik->stopExposure(), c.result);
        EXPECT_EQ(orvik->getExpStatus(), 0);
        // getExpStatus is answered with 0 1, so the cached status ends at 1.
        EXPECT_EQ(orvik->expStatus(), 1);
        EXPECT_EQ(server->connections(), c.connectionsAfter);
        EXPECT_EQ(orvik->count(), 1);
        EXPECT_EQ(server->lines(),
                  (std::vector<std::string>{"KolviStartExposure", "KolviStopExposure",
                                            "KolviGetExpStatus"}));
        orvik->close();
    }
}

// ---- a stream out of step, a server that goes away ----------------------------------

TEST_F(OrvikFixture, NextImageIsRightAfterALateReplyOrAShortPayload) {
    // Two faults that leave unread bytes on the old stream: a status answer that arrives after the
    // socket wait, and an image whose second half arrives after the chunk wait.
    constexpr size_t kImage = 4200;
    const std::string first = pattern(kImage);
    const std::string second(kImage, '\x5A');
    const std::string imageRequest = "KolviGetDataAfterExp " + std::to_string(kImage);
    std::vector<char> image(kImage, 0);
    const struct {
        const char* what;
        std::function<int(Orvik&)> fault;
        int code;
    } cases[] = {
        {"status answered after the time-out", [](Orvik& o) { return o.getExpStatus(); },
         Orvik::kErrTimeout},
        {"image whose second half comes after the chunk wait",
         [&](Orvik& o) { return o.getDataAfterExp(image.data(), kImage); }, Orvik::kShortPayload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int images = 0;
        serve([&](const std::string& line) {
            // Sends nothing at once, then 0 2 after kLateReply, 400 ms, well past the 150 ms
            // socket wait of shortWaits.
            if (line == "KolviGetExpStatus") return FakeReply{"", false, kLateReply, "0 2\n"};
            if (line != imageRequest) return FakeReply{"0\n", false};
            // images is reset for each row; only the first image of the short case is split, and
            // every later image is the constant second.
            if (++images == 1 && c.code == Orvik::kShortPayload) {
                return FakeReply{"0\n" + first.substr(0, kImage / 2), false, kLateReply,
                                 first.substr(kImage / 2)};
            }
            return FakeReply{"0\n" + second, false};
        });
        orvik->setTiming(shortWaits());
        ASSERT_EQ(orvik->open(), 0);  // the application's outer hold
        EXPECT_EQ(c.fault(*orvik), c.code);
        // The connection is dropped after the fault, so the late bytes are never taken for the
        // next reply.
        EXPECT_FALSE(orvik->connected());
        std::vector<char> next(kImage, 0);
        ASSERT_EQ(orvik->getDataAfterExp(next.data(), kImage), 0);
        // Bytes left over on the old stream would show up here in place of second.
        EXPECT_EQ(std::string(next.data(), kImage), second);
        // The original connection and the new one made for the next image.
        EXPECT_EQ(server->connections(), 2);
        orvik->close();
    }
}

namespace {

// A device server that knows whether its camera and wheel are open, as a real one does
// (a restarted one has both closed).
struct DeviceState {
    // Written by the script on the server thread and read by the test only after the call that
    // sent the line has returned.
    bool cameraOpen = false;
    bool wheelOpen = false;
};

// Open commands set the state before the reply is chosen, so KolviOpenCamera itself gets 0. While
// the camera is closed, Kolvi commands other than the description get 107, and while the wheel is
// closed the position read gets 7.
FakeServer::Script deviceServer(DeviceState* state) {
    return [state](const std::string& line) {
        if (line == "KolviOpenCamera") state->cameraOpen = true;
        if (line == "TevraOpen") state->wheelOpen = true;
        if (line == "KolviGetROIFormat")
            return FakeReply{state->cameraOpen ? "0 64 48 1 2\n" : "107 0 0 1 0\n", false};
        if (line == "TevraGetPosition")
            return FakeReply{state->wheelOpen ? "0 3\n" : "7 0\n", false};
        if (line == "KolviGetCameraProperty") return FakeReply{"64 48 1 0 16 Cam\n", false};
        return FakeReply{line.rfind("Kolvi", 0) == 0 && !state->cameraOpen ? "107\n" : "0\n",
                         false};
    };
}

}  // namespace

TEST(OrvikLink, ReconnectionPutsBackWhatARestartedServerForgot) {
    // On the same server both probes succeed, so nothing is reopened before the request.
    const std::vector<std::string> probes = {"KolviGetROIFormat", "TevraGetPosition"};
    // After a restart the probes fail, so the client replays camera open, init, region, origin and
    // both controls, then opens the wheel once its probe fails.
    const std::vector<std::string> reopened = {
        "KolviGetROIFormat",           "KolviOpenCamera",      "KolviInitCamera",
        "KolviSetROIFormat 64 48 1 2", "KolviSetStartPos 8 4", "KolviSetControlValue 1 2000",
        "KolviSetControlValue 6 50",   "TevraGetPosition",     "TevraOpen"};
    const struct {
        const char* what;
        bool restart;
        std::vector<std::string> before;  // lines the new connection carries before the request
    } cases[] = {
        {"the same server after a time-out", false, probes},
        {"a restarted server", true, reopened},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceState state;
        auto server = std::make_unique<FakeServer>(deviceServer(&state));
        const uint16_t port = server->port();
        Orvik orvik("127.0.0.1", port, true);
        orvik.setTiming(shortWaits());
        ASSERT_EQ(orvik.open(), 0);
        ASSERT_EQ(orvik.setupKolvi(), 0);
        ASSERT_EQ(orvik.setROIFormatW(64, 48, 1, 2), 0);
        ASSERT_EQ(orvik.setStartPosX(8, 4), 0);
        ASSERT_EQ(orvik.setControl(1, 2000), 0);
        ASSERT_EQ(orvik.setControl(6, 50), 0);
        ASSERT_EQ(orvik.openTevra(), 0);
        // The same server keeps its devices open; a restarted one comes back with both
        // closed. Either is played by a new fake on the same port with that state.
        DeviceState after = state;
        if (c.restart) {
            server.reset();
            // With the server gone this exchange fails, and takeLoss then reports the loss.
            EXPECT_NE(orvik.getExpStatus(), 0);
            EXPECT_NE(orvik.takeLoss(), 0);
            // A restart forgets both devices.
            after = DeviceState();
        } else {
            // Drops only the client side, so the next request reconnects to a server that still
            // has its devices open.
            orvik.dropConnection();
            server.reset();
        }
        // The same port lets the client's next connection reach it; SO_REUSEADDR lets it bind
        // while the old connections linger.
        server = std::make_unique<FakeServer>(deviceServer(&after), port);
        EXPECT_EQ(orvik.startExposure(), 0);
        std::vector<std::string> expected = c.before;
        expected.push_back("KolviStartExposure");
        // Only the probes and any replay come before the request, each sent once.
        EXPECT_EQ(server->lines(), expected);
        EXPECT_TRUE(after.cameraOpen);
        EXPECT_TRUE(after.wheelOpen);
        // After the replay no loss is left to report.
        EXPECT_EQ(orvik.takeLoss(), 0);
        orvik.closeTevra();
        orvik.closeKolvi();
        orvik.close();
    }
}
