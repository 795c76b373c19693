// SER video files: header fields, frames, time-stamp trailer, and a disk that fills up.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "FitsTestSupport.h"
#include "fits/SerWriter.h"

namespace {

using std::chrono::system_clock;

constexpr size_t kHeader = SerWriter::kHeaderBytes;
const system_clock::time_point kStart = system_clock::from_time_t(1797368645);  // 2026-12-15

// Reads little-endian: the loop starts at the highest byte, so bytes 03 00 00 00 give 3.
int32_t int32At(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
    return int32_t(v);
}

// The same as int32At for eight bytes, as used by the time stamps.
int64_t int64At(const std::string& bytes, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
    return int64_t(v);
}

SerWriter::Format format(uint32_t w, uint32_t h, uint32_t bits, int32_t colour) {
    SerWriter::Format f;
    f.width = w;
    f.height = h;
    f.bitsPerSample = bits;
    f.colour = colour;
    f.instrument = "Kolvi 178MC";
    return f;
}

}  // namespace

TEST(SerWriter, HeaderFramesAndTrailerOfASixteenBitRecording) {
    TempDir dir;
    const std::string path = dir.file("v.ser");
    int error = -1;
    auto ser = SerWriter::create(path, format(3, 2, 16, SerWriter::kMono), kStart, &error);
    ASSERT_TRUE(ser) << error;
    const uint16_t frame1[6] = {0x0102, 0x0304, 0, 65535, 7, 8};
    const uint16_t frame2[6] = {9, 10, 11, 12, 13, 14};
    ASSERT_EQ(ser->addFrame(frame1, kStart), 0);
    ASSERT_EQ(ser->addFrame(frame2, kStart + std::chrono::milliseconds(40)), 0);
    ASSERT_EQ(ser->finish(), 0);

    const std::string bytes = readFile(path);
    // Two frames of 3x2 16-bit samples are 12 bytes each, and the trailer holds one 8-byte stamp
    // per frame.
    ASSERT_EQ(bytes.size(), kHeader + 2 * 12 + 2 * 8);
    EXPECT_EQ(bytes.substr(0, 14), "LUCAM-RECORDER");
    // The header offsets the test relies on: colour at 18, endianness flag at 22, width at 26,
    // height at 30, bits at 34, frame count at 38, instrument text at 82 and UTC start at 170.
    EXPECT_EQ(int32At(bytes, 18), 0) << "mono";
    EXPECT_EQ(int32At(bytes, 22), 0) << "little-endian samples, as readers take it";
    EXPECT_EQ(int32At(bytes, 26), 3);
    EXPECT_EQ(int32At(bytes, 30), 2);
    EXPECT_EQ(int32At(bytes, 34), 16);
    EXPECT_EQ(int32At(bytes, 38), 2) << "frame count";
    // The instrument field is compared over 12 bytes so that the NUL after the 11-character name
    // is checked too.
    EXPECT_EQ(bytes.substr(82, 12), std::string("Kolvi 178MC\0", 12));
    EXPECT_EQ(int64At(bytes, 170), SerWriter::ticks(kStart)) << "UTC start";
    // Samples little-endian.
    EXPECT_EQ(uint8_t(bytes[kHeader]), 0x02);
    EXPECT_EQ(uint8_t(bytes[kHeader + 1]), 0x01);
    // Byte 6 of the frame starts sample 3, which is 65535, so it is FF.
    EXPECT_EQ(uint8_t(bytes[kHeader + 6]), 0xFF);
    // Trailer: one UTC stamp per frame.
    EXPECT_EQ(int64At(bytes, kHeader + 24), SerWriter::ticks(kStart));
    // A one-second step is 10,000,000 ticks in the test below, so a tick is 100 ns and 40 ms is
    // 400,000 ticks.
    EXPECT_EQ(int64At(bytes, kHeader + 32) - int64At(bytes, kHeader + 24), 400000);
}

TEST(SerWriter, TicksCountFromYearOne) {
    EXPECT_EQ(SerWriter::ticks(system_clock::from_time_t(0)), 621355968000000000);
    EXPECT_EQ(SerWriter::ticks(system_clock::from_time_t(1)), 621355968010000000);
}

TEST(SerWriter, ColourAndEightBitFormats) {
    struct Case {
        uint32_t bits;
        int32_t colour;
        size_t frameBytes;
    };
    // For a 3x2 frame: 8-bit mono takes 6 bytes, RGB or BGR take three samples per pixel (18), and
    // 12-bit mono takes two bytes per sample (12).
    for (const Case& c : {Case{8, SerWriter::kMono, 6}, Case{8, SerWriter::kRGB, 18},
                          Case{8, SerWriter::kBGR, 18}, Case{12, SerWriter::kMono, 12}}) {
        TempDir dir;
        auto ser =
            SerWriter::create(dir.file("c.ser"), format(3, 2, c.bits, c.colour), kStart, nullptr);
        ASSERT_TRUE(ser);
        EXPECT_EQ(ser->format().frameBytes(), c.frameBytes);
        const std::vector<uint8_t> pixels(c.frameBytes, 5);
        ASSERT_EQ(ser->addFrame(pixels.data(), kStart), 0);
        ASSERT_EQ(ser->finish(), 0);
        const std::string bytes = readFile(dir.file("c.ser"));
        EXPECT_EQ(int32At(bytes, 18), c.colour);
        EXPECT_EQ(int32At(bytes, 34), int32_t(c.bits));
        EXPECT_EQ(bytes.size(), kHeader + c.frameBytes + 8);
    }
}

TEST(SerWriter, RefusesToReplaceAFileOrToWriteAnUnknownFormat) {
    TempDir dir;
    writeFile(dir.file("old.ser"), "earlier recording");
    int error = 0;
    // Colour 0 is mono, as the header check above shows; the refusal gives EEXIST and leaves the
    // earlier file's bytes untouched.
    EXPECT_FALSE(SerWriter::create(dir.file("old.ser"), format(3, 2, 8, 0), kStart, &error));
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(readFile(dir.file("old.ser")), "earlier recording");
    // A zero width, colour 7 and 24 bits are each refused; only the last error code is checked.
    EXPECT_FALSE(SerWriter::create(dir.file("n.ser"), format(0, 2, 8, 0), kStart, &error));
    EXPECT_FALSE(SerWriter::create(dir.file("n.ser"), format(3, 2, 8, 7), kStart, &error));
    EXPECT_FALSE(SerWriter::create(dir.file("n.ser"), format(3, 2, 24, 0), kStart, &error));
    EXPECT_EQ(error, EINVAL);
}

// A disk with room for the header and two and a half frames: the file keeps two whole
// frames, says so in its header, and takes nothing more.
TEST(SerWriter, FullDiskLeavesAValidFileOfTheWholeFrames) {
    TempDir dir;
    // Room for the header plus 250 data bytes: two whole 100-byte frames and half of a third.
    const size_t room = kHeader + 2 * 100 + 50;
    size_t used = 0;
    auto write = [&](int fd, const void* bytes, size_t n) -> ssize_t {
        // Writes at most what is left of the room: the third frame gets a short write of 50 bytes,
        // and the next call finds nothing left and fails with ENOSPC.
        const size_t fits = std::min(n, room - std::min(room, used));
        if (fits == 0) {
            errno = ENOSPC;
            return -1;
        }
        const ssize_t done = ::write(fd, bytes, fits);
        // Only bytes the real write accepted count toward the room.
        if (done > 0) used += size_t(done);
        return done;
    };
    auto ser =
        SerWriter::create(dir.file("full.ser"), format(10, 10, 8, 0), kStart, nullptr, write);
    ASSERT_TRUE(ser);
    std::vector<uint8_t> frame(100);
    int result = 0;
    // The loop stops at the first frame that does not return 0.
    for (int i = 0; i < 5 && result == 0; ++i) {
        std::fill(frame.begin(), frame.end(), uint8_t(i + 1));
        result = ser->addFrame(frame.data(), kStart);
    }
    EXPECT_EQ(result, ENOSPC);
    EXPECT_EQ(ser->frames(), 2U);
    EXPECT_NE(ser->addFrame(frame.data(), kStart), 0) << "no frames after a failure";
    EXPECT_NE(ser->finish(), 0) << "no room for the trailer either";
    const std::string bytes = readFile(dir.file("full.ser"));
    // The half-written third frame is removed, leaving the header and 200 data bytes, and the
    // count at offset 38 says 2.
    ASSERT_EQ(bytes.size(), kHeader + 200) << "cut back to the last whole frame";
    EXPECT_EQ(int32At(bytes, 38), 2);
    // Frame i is filled with i + 1, so the last byte of the second frame is 2.
    EXPECT_EQ(bytes[kHeader + 199], 2);
}

// The same on a real file system that fills up: a small tmpfs, where this process may
// mount one.
TEST(SerWriter, FullTmpfsLeavesAValidFileOfTheWholeFrames) {
    TempDir dir;
    const std::string mnt = dir.makeDir("small");
    // Mounting needs privileges the test may not have; the test is skipped then instead of
    // failing.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        // Objects are destroyed in reverse order, so the writer closes its file before this lazy
        // unmount, and the unmount runs before TempDir removes the folder.
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    auto ser = SerWriter::create(mnt + "/v.ser", format(100, 100, 8, 0), kStart, nullptr);
    ASSERT_TRUE(ser);
    std::vector<uint8_t> frame(10000, 9);
    int result = 0;
    for (int i = 0; i < 100 && result == 0; ++i) result = ser->addFrame(frame.data(), kStart);
    EXPECT_EQ(result, ENOSPC);
    const uint32_t frames = ser->frames();
    EXPECT_GT(frames, 0U);
    ser->finish();
    const std::string bytes = readFile(mnt + "/v.ser");
    EXPECT_EQ(int32At(bytes, 38), int32_t(frames));
    const size_t data = kHeader + size_t(frames) * 10000;
    // finish may lack room for the trailer and its result is ignored, so the file holds either
    // only whole frames or whole frames plus 8 bytes per frame.
    EXPECT_TRUE(bytes.size() == data || bytes.size() == data + 8 * frames) << bytes.size();
}
