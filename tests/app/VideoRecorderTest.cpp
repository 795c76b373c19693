// Recording video frames off the frame path: limits, dropped frames, a full disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/VideoRecorder.h"

namespace fs = std::filesystem;

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// A fixed capture instant, so that the dated file name expected below is predictable.
const system_clock::time_point kStart = system_clock::from_time_t(1797368645);

// A private folder, removed afterwards.
struct Folder {
    std::string path;
    Folder() {
        char name[] = "/tmp/recorder-XXXXXX";
        path = mkdtemp(name);
    }
    ~Folder() { fs::remove_all(path); }
};

// An 8-bit frame w x h at `ms` after the start, filled with `value`.
struct TestFrame {
    std::vector<uint8_t> pixels;
    Frame frame;
    TestFrame(unsigned w, unsigned h, uint8_t value, int ms, unsigned bpp = 8) {
        // Bytes are w * h * bpp / 8. For 4x3 that is 12 at 8 bpp, 24 at 16 bpp and 36 at 24 bpp,
        // which are the pixel sizes the file checks use.
        pixels.assign(size_t(w) * h * bpp / 8, value);
        frame.data = pixels.data();
        frame.w = w;
        frame.h = h;
        frame.bpp = bpp;
        frame.bytes = pixels.size();
        // The default is 16 significant bits; the 16-bit test overrides it to 12 to see that the
        // header keeps it.
        frame.bitDepth = 16;
        frame.start = kStart + milliseconds(ms);
    }
};

std::string slurpFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Assembles a little-endian 32-bit value from file bytes 38 to 41, which the tests read as the
// header's frame count. The loop starts at the highest byte, so each shift moves the earlier bytes
// up.
uint32_t frameCount(const std::string& bytes) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(bytes[38 + size_t(i)]);
    return v;
}

}  // namespace

TEST(VideoRecorder, RecordsEveryFrameIntoADatedSerFile) {
    Folder dir;
    VideoRecorder recorder(dir.path, {}, false, "Kolvi");
    for (int i = 0; i < 5; ++i) {
        TestFrame f(4, 3, uint8_t(i), i * 10);
        EXPECT_TRUE(recorder.offer(f.frame));
    }
    recorder.stop();
    const VideoRecorder::Status status = recorder.status();
    EXPECT_EQ(status.path, dir.path + "/qv-20261215-210405.ser");
    // Every offered frame ends up either written or dropped, so the two counts add up to the five
    // offered.
    EXPECT_EQ(status.written + status.dropped, 5U);
    EXPECT_TRUE(status.ended);
    EXPECT_EQ(status.error, "");
    const std::string bytes = slurpFile(status.path);
    EXPECT_EQ(frameCount(bytes), status.written);
    // The file holds a 178-byte header, 12 pixel bytes per written frame, and 8 more bytes per
    // frame.
    EXPECT_EQ(bytes.size(), 178 + status.written * (12 + 8));
}

TEST(VideoRecorder, StopsAtItsFrameOrTimeLimit) {
    struct Case {
        VideoRecorder::Limits limits;
        uint64_t frames;
    };
    // {3, 0} stops after 3 frames. {0, 0.05} is a 50 ms limit: of the frames at 0, 10, …, 90 ms,
    // those at 0 to 40 ms are taken and the one at 50 ms is refused. A zero in either field puts
    // no bound on that measure.
    for (const Case& c : {Case{{3, 0}, 3}, Case{{0, 0.05}, 5}}) {
        Folder dir;
        // A queue of 64 is never filled here, so nothing is dropped and written equals taken.
        VideoRecorder recorder(dir.path, c.limits, false, "", 64);
        uint64_t taken = 0;
        for (int i = 0; i < 10; ++i) {
            TestFrame f(4, 3, 1, i * 10);
            if (recorder.offer(f.frame)) ++taken;
        }
        EXPECT_EQ(taken, c.frames);
        recorder.stop();
        EXPECT_EQ(recorder.status().written, c.frames);
        EXPECT_EQ(frameCount(slurpFile(recorder.status().path)), c.frames);
    }
}

TEST(VideoRecorder, FramesTheQueueCannotHoldAreCountedDropped) {
    Folder dir;
    std::mutex gate;
    // The mutex is taken before the recorder exists, so the writer thread blocks on its first
    // pixel write until the test unlocks it.
    gate.lock();  // the disk hangs until the test lets it go
    bool released = false;
    auto slowWrite = [&](int fd, const void* bytes, size_t n) -> ssize_t {
        // 12 bytes is the pixel write of one 4x3 8-bit frame, so header writes pass. The released
        // flag lets only the first pixel write wait.
        if (n == 12 && !released) {
            const std::lock_guard<std::mutex> wait(gate);
            released = true;
        }
        return ::write(fd, bytes, n);
    };
    // The queue holds 2 frames, so while the writer is stuck, most of the ten frames cannot be
    // queued.
    VideoRecorder recorder(dir.path, {}, false, "", 2, slowWrite);
    for (int i = 0; i < 10; ++i) {
        TestFrame f(4, 3, 1, i);
        // offer still returns true for a dropped frame: the drop is counted, not refused.
        EXPECT_TRUE(recorder.offer(f.frame));
    }
    // One frame with the writer, two in the queue at most: the rest were dropped.
    EXPECT_GE(recorder.status().dropped, 7U);
    // Releasing the writer before stop lets the held write and the queued frames finish.
    gate.unlock();
    recorder.stop();
    const VideoRecorder::Status status = recorder.status();
    EXPECT_EQ(status.written + status.dropped, 10U);
    EXPECT_EQ(frameCount(slurpFile(status.path)), status.written);
}

TEST(VideoRecorder, SizeChangeEndsTheRecording) {
    Folder dir;
    VideoRecorder recorder(dir.path, {}, false, "");
    TestFrame small(4, 3, 1, 0);
    TestFrame large(8, 6, 1, 10);
    EXPECT_TRUE(recorder.offer(small.frame));
    // The larger frame ends the recording. After that, even a frame of the original size is
    // refused, so only the first frame is in the file.
    EXPECT_FALSE(recorder.offer(large.frame));
    EXPECT_FALSE(recorder.offer(small.frame));
    recorder.stop();
    EXPECT_EQ(recorder.status().error, "the frame size changed");
    EXPECT_EQ(frameCount(slurpFile(recorder.status().path)), 1U);
}

TEST(VideoRecorder, FullDiskEndsTheRecordingWithAValidFile) {
    Folder dir;
    size_t used = 0;
    auto fullAfterTwoFrames = [&](int fd, const void* bytes, size_t n) -> ssize_t {
        // The budget is the header plus two frames' pixels, 202 bytes. The third pixel write would
        // exceed it and fails with ENOSPC, and used counts only the writes that succeeded.
        if (used + n > 178 + 2 * 12) {
            errno = ENOSPC;
            return -1;
        }
        used += n;
        return ::write(fd, bytes, n);
    };
    VideoRecorder recorder(dir.path, {}, false, "", 64, fullAfterTwoFrames);
    for (int i = 0; i < 5; ++i) {
        TestFrame f(4, 3, uint8_t(i), i);
        recorder.offer(f.frame);
    }
    recorder.stop();
    const VideoRecorder::Status status = recorder.status();
    EXPECT_EQ(status.written, 2U);
    // The error carries the system text for ENOSPC.
    EXPECT_NE(status.error.find("No space left on device"), std::string::npos) << status.error;
    const std::string bytes = slurpFile(status.path);
    EXPECT_EQ(frameCount(bytes), 2U);
    // The file holds the header and two frames' pixels, with no further per-frame bytes.
    EXPECT_EQ(bytes.size(), 178U + 2 * 12);
}

TEST(VideoRecorder, SixteenBitAndColourFramesKeepTheirDepth) {
    Folder dir;
    {
        // true asks for a colour recording.
        VideoRecorder recorder(dir.path, {}, true, "");
        TestFrame colour(4, 3, 7, 0, 24);
        EXPECT_TRUE(recorder.offer(colour.frame));
        recorder.stop();
        const std::string bytes = slurpFile(recorder.status().path);
        // The test requires the value 101 at header byte 18 for a blue-first colour frame.
        EXPECT_EQ(uint8_t(bytes[18]), 101) << "blue first";
        // The 4x3 frame at 24 bpp gives 36 pixel bytes, plus 8.
        EXPECT_EQ(bytes.size(), 178U + 36 + 8);
    }
    Folder dir16;
    VideoRecorder recorder(dir16.path, {}, false, "");
    TestFrame wide(4, 3, 7, 0, 16);
    // The samples are 16-bit but carry 12 significant bits; header byte 34 must record 12, not the
    // storage width.
    wide.frame.bitDepth = 12;
    EXPECT_TRUE(recorder.offer(wide.frame));
    recorder.stop();
    const std::string bytes = slurpFile(recorder.status().path);
    EXPECT_EQ(uint8_t(bytes[34]), 12);
    // The 4x3 frame at 16 bpp gives 24 pixel bytes, plus 8.
    EXPECT_EQ(bytes.size(), 178U + 24 + 8);
}
