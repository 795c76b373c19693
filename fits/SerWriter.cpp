/*
 * Writes a SER video file in one pass: create() checks the format, opens a new file and writes the
 * 178-byte header; addFrame() appends each frame and keeps its time stamp; finish() (run by the
 * destructor if not called) appends the stamps as a trailer, patches the frame count and closes
 * the file. The count field is rewritten with pwrite, so the append position is untouched. After a
 * failed write the file is truncated back to header plus whole frames, and error_ makes every
 * later addFrame return that same error.
 */
#include "fits/SerWriter.h"

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr char kFileId[] = "LUCAM-RECORDER";
constexpr size_t kFileIdBytes = 14;
constexpr size_t kTextBytes = 40;
// The header's "LittleEndian" field: the readers in use (Siril among them) take 0 for
// little-endian samples, the opposite of the format's first description.
constexpr int32_t kLittleEndianSamples = 0;
constexpr size_t kFrameCountOffset = 38;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksTo1970 = 621355968000000000;  // 0001-01-01 to 1970-01-01
constexpr uint32_t kMaxSide = 1u << 16;
constexpr uint32_t kMaxFrames = 0x7FFFFFFF;
constexpr mode_t kFileMode = 0644;
constexpr uint32_t kCountPatchFrames = 16;

void putInt32(std::vector<uint8_t>& out, int32_t v) {
    const uint32_t le = htole32(static_cast<uint32_t>(v));
    const auto* p = reinterpret_cast<const uint8_t*>(&le);
    out.insert(out.end(), p, p + sizeof le);
}

void putInt64(std::vector<uint8_t>& out, int64_t v) {
    const uint64_t le = htole64(static_cast<uint64_t>(v));
    const auto* p = reinterpret_cast<const uint8_t*>(&le);
    out.insert(out.end(), p, p + sizeof le);
}

void putText(std::vector<uint8_t>& out, const std::string& text) {
    for (size_t i = 0; i < kTextBytes; ++i) {
        const auto c = i < text.size() ? static_cast<uint8_t>(text[i]) : uint8_t(0);
        // Printable ASCII is kept, any other byte of the text becomes '?', and the field is padded
        // with zero bytes to exactly 40, so longer text is cut.
        out.push_back(c >= 0x20 && c < 0x7F ? c : (i < text.size() ? uint8_t('?') : uint8_t(0)));
    }
}

ssize_t plainWrite(int fd, const void* bytes, size_t n) {
    return ::write(fd, bytes, n);
}

}  // namespace

size_t SerWriter::Format::frameBytes() const {
    // Samples deeper than 8 bits take two bytes: a 640x480 RGB frame at 12 bits is 640*480*3*2 =
    // 1,843,200 bytes.
    return size_t(width) * height * planes() * (bitsPerSample > 8 ? 2 : 1);
}

int64_t SerWriter::ticks(Time t) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    // Microseconds times 10 gives 100 ns ticks: one second after 1970 is 1,000,000 us, which is
    // 10,000,000 ticks added to the 1970 base.
    return kTicksTo1970 + us * (kTicksPerSecond / 1000000);
}

std::unique_ptr<SerWriter> SerWriter::create(const std::string& path, const Format& format,
                                             Time start, int* error, WriteFunction write) {
    int ignored = 0;
    // With a null error pointer, failures are written to a local and lost.
    int& err = error != nullptr ? *error : ignored;
    const bool depthOk = format.bitsPerSample >= 1 && format.bitsPerSample <= 16;
    const bool planesOk = format.colour == kMono || format.colour == kRGB || format.colour == kBGR;
    if (!depthOk || !planesOk || format.width == 0 || format.height == 0 ||
        format.width > kMaxSide || format.height > kMaxSide) {
        err = EINVAL;
        return nullptr;
    }
    // O_EXCL makes the open fail with EEXIST rather than overwrite an existing file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    std::unique_ptr<SerWriter> writer(
        new SerWriter(path, format, fd, write ? std::move(write) : WriteFunction(plainWrite)));
    err = writer->writeHeader(start);
    if (err != 0) {
        // Marking the writer finished keeps the destructor from writing a trailer to the closed
        // descriptor; the half-written file is removed.
        writer->finished_ = true;
        ::close(writer->fd_);
        writer->fd_ = -1;
        ::unlink(path.c_str());
        return nullptr;
    }
    return writer;
}

SerWriter::SerWriter(std::string path, const Format& format, int fd, WriteFunction write)
    : path_(std::move(path)), format_(format), fd_(fd), write_(std::move(write)) {}

SerWriter::~SerWriter() {
    if (!finished_) finish();
}

int SerWriter::writeAll(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        const ssize_t done = write_(fd_, p, n);
        // An interrupted write is retried; a zero-byte write would loop forever, so it is reported
        // as a full disk.
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return errno != 0 ? errno : EIO;
        if (done == 0) return ENOSPC;
        p += done;
        n -= size_t(done);
    }
    return 0;
}

int SerWriter::writeHeader(Time start) {
    std::vector<uint8_t> header(kFileId, kFileId + kFileIdBytes);
    putInt32(header, 0);  // LuID
    putInt32(header, format_.colour);
    putInt32(header, kLittleEndianSamples);
    putInt32(header, int32_t(format_.width));
    putInt32(header, int32_t(format_.height));
    putInt32(header, int32_t(format_.bitsPerSample));
    // This seventh 32-bit field lies at 14 + 6*4 = 38 bytes, the offset patchFrameCount writes to.
    putInt32(header, 0);  // frame count, patched as frames come
    putText(header, format_.observer);
    putText(header, format_.instrument);
    putText(header, format_.telescope);
    const time_t seconds = std::chrono::system_clock::to_time_t(start);
    struct tm local {};
    localtime_r(&seconds, &local);
    // The first stamp is local time (UTC plus the zone's offset at the start), the second is UTC.
    putInt64(header, ticks(start) + int64_t(local.tm_gmtoff) * kTicksPerSecond);
    putInt64(header, ticks(start));
    return writeAll(header.data(), header.size());
}

int SerWriter::addFrame(const void* pixels, Time t) {
    if (error_ != 0) return error_;
    if (finished_) return EBADF;
    if (frames_ >= kMaxFrames) return EFBIG;
    const size_t bytes = format_.frameBytes();
    const void* out = pixels;
    // Callers hand 16-bit samples in host order; only a big-endian host needs a swapped copy, kept
    // in swapped_ so it is not reallocated each frame.
    if (format_.bitsPerSample > 8 && __BYTE_ORDER != __LITTLE_ENDIAN) {
        swapped_.resize(bytes);
        const auto* in = static_cast<const uint16_t*>(pixels);
        auto* le = reinterpret_cast<uint16_t*>(swapped_.data());
        for (size_t i = 0; i < bytes / 2; ++i) le[i] = htole16(in[i]);
        out = swapped_.data();
    }
    const int result = writeAll(out, bytes);
    if (result != 0) {
        error_ = result;
        // A partial frame is dropped; frames_ is not incremented, so the cut lands at the end of
        // the previous frame.
        cutBackToLastFrame();
        return result;
    }
    ++frames_;
    stamps_.push_back(ticks(t));
    // Now and then, so that even a file whose writer never finishes tells its count.
    if (frames_ % kCountPatchFrames == 0) patchFrameCount();
    return 0;
}

void SerWriter::cutBackToLastFrame() {
    // A file holding 3 frames of 1000 bytes is cut to 178 + 3000 = 3178 bytes; the seek puts the
    // next write, the trailer, right there.
    const off_t whole = off_t(kHeaderBytes + uint64_t(frames_) * format_.frameBytes());
    if (ftruncate(fd_, whole) == 0) lseek(fd_, whole, SEEK_SET);
}

int SerWriter::patchFrameCount() {
    const uint32_t le = htole32(frames_);
    // pwrite leaves the file position at the end, so later appends are unaffected.
    return pwrite(fd_, &le, sizeof le, kFrameCountOffset) == ssize_t(sizeof le) ? 0 : errno;
}

int SerWriter::finish() {
    // A second call only repeats the stored error; the descriptor is already closed.
    if (finished_) return error_;
    finished_ = true;
    int result = error_;
    std::vector<uint8_t> trailer;
    trailer.reserve(stamps_.size() * sizeof(int64_t));
    for (const int64_t stamp : stamps_) putInt64(trailer, stamp);
    if (!trailer.empty()) {
        const int trailerError = writeAll(trailer.data(), trailer.size());
        if (trailerError != 0) {
            // A file without its trailer is still valid; half a trailer is not.
            cutBackToLastFrame();
            if (result == 0) result = trailerError;
        }
    }
    // The count is patched even after an error, so it matches the frames left in the file.
    const int countError = patchFrameCount();
    if (result == 0) result = countError;
    if (::close(fd_) != 0 && result == 0) result = errno;
    fd_ = -1;
    return result;
}
