// Writer of a SER video file (version 3): the 178-byte header, the frames as they come
// (8-bit or little-endian 16-bit samples; mono, or three colour planes per pixel), and the
// trailer of per-frame UTC time stamps. The header's frame count is kept right also when
// writing stops half-way (disk full): the file is then cut back to its last whole frame.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SerWriter {
  public:
    using Time = std::chrono::system_clock::time_point;
    // write(2)'s contract; tests inject faults (a full disk) through it.
    using WriteFunction = std::function<ssize_t(int fd, const void* bytes, size_t n)>;

    // Colour identifiers of the header.
    static constexpr int32_t kMono = 0;
    static constexpr int32_t kRGB = 100;  // three planes: red, green, blue
    static constexpr int32_t kBGR = 101;  // three planes: blue, green, red
    static constexpr size_t kHeaderBytes = 178;

    struct Format {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t bitsPerSample = 8;  // 8 or 16 (any depth up to 16 is stored in two bytes)
        int32_t colour = kMono;      // kMono, kRGB or kBGR
        std::string observer;        // at most 40 ASCII characters are kept
        std::string instrument;
        std::string telescope;
        uint32_t planes() const { return colour == kMono ? 1 : 3; }
        size_t frameBytes() const;
    };

    // Creates `path` (never replacing an existing file) and writes the header. nullptr
    // with *error set to an errno when that fails or the format is not one SER holds.
    static std::unique_ptr<SerWriter> create(const std::string& path, const Format& format,
                                             Time start, int* error,
                                             WriteFunction write = WriteFunction());
    ~SerWriter();  // finish() if not done yet
    SerWriter(const SerWriter&) = delete;
    SerWriter& operator=(const SerWriter&) = delete;

    // Appends one frame of format().frameBytes() bytes (16-bit samples in host order) taken
    // at `t`. 0, or the errno of the failure: the frame is then not in the file, the file
    // ends with the previous frame and takes no further frames.
    int addFrame(const void* pixels, Time t);
    // Writes the time-stamp trailer and the final frame count, and closes the file.
    // 0 or the errno of the first failure (the frames written stay readable).
    int finish();

    uint32_t frames() const { return frames_; }
    const Format& format() const { return format_; }
    const std::string& path() const { return path_; }

    // .NET ticks (100 ns since 0001-01-01) of a UTC time, as SER stores time stamps.
    static int64_t ticks(Time t);

  private:
    SerWriter(std::string path, const Format& format, int fd, WriteFunction write);
    int writeAll(const void* bytes, size_t n);
    int writeHeader(Time start);
    int patchFrameCount();
    void cutBackToLastFrame();

    std::string path_;
    Format format_;
    int fd_ = -1;
    WriteFunction write_;
    uint32_t frames_ = 0;
    std::vector<int64_t> stamps_;
    std::vector<uint8_t> swapped_;  // 16-bit frames on a big-endian host
    int error_ = 0;
    bool finished_ = false;
};
