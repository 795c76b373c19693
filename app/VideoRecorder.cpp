/*
 * Implements the hand-off between the acquisition thread and the recorder's writer thread, all
 * under one mutex. offer() makes the file on the first frame, checks geometry and limits, takes a
 * free slot, copies the pixels and queues the slot. writerLoop() writes queued slots in order and
 * puts them back in the free pool. end() marks the recording over and is only called with the lock
 * held; the writer thread still drains the queue before finishing the file. stop() sets stopping_
 * and joins the thread, after which status() shows the final counts.
 */
#include "app/VideoRecorder.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Files named after the same second get suffixes -1 to -99; once all 100 names are taken, the
// recording ends.
constexpr int kMaxNameTries = 100;
constexpr size_t kStampSize = 32;
constexpr unsigned kColourBpp = 24;
constexpr unsigned kWideBpp = 16;

// Formats the frame's start as UTC, year down to second, in fifteen characters for the file name.
std::string stampOf(SerWriter::Time t) {
    const time_t seconds = std::chrono::system_clock::to_time_t(t);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[kStampSize];
    strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    return text;
}

bool sameGeometry(const Frame& a, const Frame& b) {
    return a.w == b.w && a.h == b.h && a.bpp == b.bpp && a.bytes == b.bytes;
}

}  // namespace

VideoRecorder::VideoRecorder(std::string folder, Limits limits, bool bgr, std::string instrument,
                             size_t slots, SerWriter::WriteFunction write)
    : folder_(std::move(folder)),
      limits_(limits),
      bgr_(bgr),
      instrument_(std::move(instrument)),
      write_(std::move(write)) {
    // There is at least one slot, even when slots is 0; the thread starts only once the pool and
    // every other member exist.
    for (size_t i = 0; i < std::max<size_t>(slots, 1); ++i)
        free_.push_back(std::make_unique<Slot>());
    thread_ = std::thread([this] { writerLoop(); });
}

VideoRecorder::~VideoRecorder() {
    stop();
}

bool VideoRecorder::startFile(const Frame& frame) {
    SerWriter::Format format;
    format.width = frame.w;
    format.height = frame.h;
    // Only 16-bit pixels carry their real depth: bpp 16 with bitDepth 12 gives 12 bits per sample,
    // bpp 16 with bitDepth 8 gives 8, and every other layout gives 8.
    format.bitsPerSample = frame.bpp == kWideBpp && frame.bitDepth > 8 ? frame.bitDepth : 8;
    format.colour =
        frame.bpp == kColourBpp ? (bgr_ ? SerWriter::kBGR : SerWriter::kRGB) : SerWriter::kMono;
    format.instrument = instrument_;
    // The format has to account for exactly the frame's byte count, so a layout it cannot express
    // ends the recording before any file exists.
    if (format.frameBytes() != frame.bytes) {
        end("frames of this kind cannot be recorded");
        return false;
    }
    const std::string base = folder_ + "/qv-" + stampOf(frame.start);
    int error = 0;
    // The first try has no suffix; only EEXIST moves on to the next name, and any other error ends
    // the recording at once.
    for (int i = 0; i < kMaxNameTries; ++i) {
        const std::string path = base + (i == 0 ? "" : "-" + std::to_string(i)) + ".ser";
        writer_ = SerWriter::create(path, format, frame.start, &error, write_);
        if (writer_) {
            status_.path = path;
            // first_ keeps the geometry and start time that later frames are compared and timed
            // against; its pixel pointer is cleared because the pixels belong to the caller.
            first_ = frame;
            first_.data = nullptr;
            return true;
        }
        if (error != EEXIST) break;
    }
    end(std::string("cannot create the recording: ") + std::strerror(error));
    return false;
}

bool VideoRecorder::offer(const Frame& frame) {
    std::unique_ptr<Slot> slot;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (status_.ended || stopping_ || frame.empty()) return false;
        // startFile and end run under the lock, since both touch writer_ and status_, which the
        // writer thread also reads.
        if (!writer_ && !startFile(frame)) return false;
        if (!sameGeometry(frame, first_)) {
            end("the frame size changed");
            return false;
        }
        // With a 10 s limit, a frame starting 10.0 s after the first ends the recording and is not
        // taken; the frame limit counts accepted frames, not dropped ones.
        const double seconds = std::chrono::duration<double>(frame.start - first_.start).count();
        if ((limits_.frames > 0 && accepted_ >= limits_.frames) ||
            (limits_.seconds > 0 && seconds >= limits_.seconds)) {
            end("");
            return false;
        }
        // With no free slot the frame is counted as dropped, yet true is returned because the
        // recording goes on.
        if (free_.empty()) {
            ++status_.dropped;
            return true;
        }
        slot = std::move(free_.back());
        free_.pop_back();
        ++accepted_;
    }
    // The copy runs without the lock, so that the writer is never held up by it.
    slot->pixels.assign(frame.data, frame.data + frame.bytes);
    slot->time = frame.start;
    // While the copy runs, the slot is in neither list, so no other code reaches it.
    const std::lock_guard<std::mutex> hold(lock_);
    queued_.push_back(std::move(slot));
    ready_.notify_one();
    return true;
}

void VideoRecorder::end(const std::string& why) {
    if (!status_.ended && !why.empty()) status_.error = why;
    status_.ended = true;
    ready_.notify_all();
}

void VideoRecorder::writerLoop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        ready_.wait(hold, [this] { return !queued_.empty() || stopping_ || status_.ended; });
        if (queued_.empty()) break;  // stopped, or ended with everything written
        std::unique_ptr<Slot> slot = std::move(queued_.front());
        queued_.pop_front();
        SerWriter* writer = writer_.get();
        // With no file or after a write failure, slots only go back to the pool, so the queue
        // still drains without writing.
        const bool failed = writer == nullptr || writeFailed_;
        // The write runs unlocked so offer can keep queuing; the pointer stays valid because
        // writer_ is only set while it is null.
        hold.unlock();
        const int result = failed ? 0 : writer->addFrame(slot->pixels.data(), slot->time);
        hold.lock();
        if (!failed && result == 0) ++status_.written;
        if (!failed && result != 0) {
            writeFailed_ = true;
            end(std::string("recording stopped: ") + std::strerror(result));
        }
        free_.push_back(std::move(slot));
    }
    // offer refuses frames once stopping_ or ended is set, so writer_ is not replaced while finish
    // runs unlocked; an earlier error message is kept over this one.
    if (writer_) {
        SerWriter* writer = writer_.get();
        hold.unlock();
        const int result = writer->finish();
        hold.lock();
        if (result != 0 && status_.error.empty())
            status_.error = std::string("recording incomplete: ") + std::strerror(result);
    }
    status_.ended = true;
}

void VideoRecorder::stop() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        ready_.notify_all();
    }
    // The joinable check makes a second stop, as from the destructor after an explicit one, return
    // at once.
    if (thread_.joinable()) thread_.join();
}

VideoRecorder::Status VideoRecorder::status() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return status_;
}
