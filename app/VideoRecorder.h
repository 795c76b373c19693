// Records video frames to a SER file off the frame path: the acquisition thread copies
// each frame into a free slot of a small fixed pool (or counts it dropped when none is
// free) and goes on; a writer thread of the recorder's own writes the slots in order.
// The file, in the given folder, is named with the UTC date and time of its first frame.
// A recording ends at its frame or time limit, when the frame size changes, when the disk
// fails (the file then holds every whole frame written), or at stop().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/Frame.h"
#include "fits/SerWriter.h"

class VideoRecorder {
  public:
    static constexpr size_t kDefaultSlots = 8;

    struct Limits {
        uint64_t frames = 0;  // 0: no frame limit
        double seconds = 0;   // 0: no time limit (from the first frame)
    };
    struct Status {
        std::string path;      // empty until the first frame made the file
        uint64_t written = 0;  // frames in the file
        uint64_t dropped = 0;  // frames the full queue turned away
        bool ended = false;    // no further frames are taken
        std::string error;     // why the recording ended early; empty otherwise
    };

    // `bgr`: three-byte pixels come blue first (the camera's video order).
    VideoRecorder(std::string folder, Limits limits, bool bgr, std::string instrument,
                  size_t slots = kDefaultSlots,
                  SerWriter::WriteFunction write = SerWriter::WriteFunction());
    ~VideoRecorder();  // stop()
    VideoRecorder(const VideoRecorder&) = delete;
    VideoRecorder& operator=(const VideoRecorder&) = delete;

    // Acquisition thread: queues a copy of the frame's pixels. False once the recording
    // has ended (the frame is then not taken).
    bool offer(const Frame& frame);
    // Writes what is queued, the trailer and the count; then the file is complete.
    void stop();
    Status status() const;

  private:
    struct Slot {
        std::vector<uint8_t> pixels;
        SerWriter::Time time;
    };
    void writerLoop();
    bool startFile(const Frame& frame);
    void end(const std::string& why);

    const std::string folder_;
    const Limits limits_;
    const bool bgr_;
    const std::string instrument_;
    const SerWriter::WriteFunction write_;

    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::vector<std::unique_ptr<Slot>> free_;
    std::deque<std::unique_ptr<Slot>> queued_;
    std::unique_ptr<SerWriter> writer_;  // made by the first frame
    Frame first_;                        // its geometry (pixels not kept)
    uint64_t accepted_ = 0;
    Status status_;
    bool stopping_ = false;
    bool writeFailed_ = false;  // the file takes no more frames
    std::thread thread_;
};
