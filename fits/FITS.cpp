/*
 * Writes one 16-bit, two-axis FITS image to a file in each of several folders at once. The calls
 * run in order: open() creates the files and the first cards, callers add cards, endHeader()
 * completes the header block, and the samples follow through writeData() or writeLine(). close()
 * then pads the data, closes each file, deletes any that failed and repoints a symbolic link at
 * folder 0's file. writeAll() sends every write to all files and skips a file once one of its
 * writes has failed.
 */
#include "fits/FITS.h"

#include <endian.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "fits/CLocale.h"
#include "support/TargetClones.h"

namespace {

constexpr size_t kCardBytes = 80;
constexpr uint64_t kCardsPerBlock = 36;
constexpr uint64_t kBlockBytes = 2880;
constexpr size_t kKeyWidth = 8;
constexpr size_t kValueEnd = 30;       // a number ends in column 30
constexpr size_t kCommentColumn = 39;  // "/ " starts in column 40
constexpr size_t kFileBufferBytes = size_t{256} * 1024;
// This is 1 MiB. With 2-byte samples, a 4096-wide row takes 8192 bytes, which gives 128 rows per
// chunk.
constexpr size_t kChunkBytes = 4 * kFileBufferBytes;  // samples put in file order at a time
constexpr int kLinkAttempts = 100;
constexpr double kOffsetModulus = 65536.0;

// printf-style formatting of one number in the "C" locale, of any length.
std::string formatNumber(const char* format, int prec, double value) {
    const CLocale::Scope cLocale;
    char small[64];
    // snprintf returns the full length the text needs. Text too long for the 64-byte buffer is
    // formatted again into a string of that length plus the terminator, and the terminator is then
    // cut off.
    const int n = std::snprintf(small, sizeof small, format, prec, value);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, prec, value);
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string keyText(const char* key) {
    std::string text = key != nullptr ? key : "";
    if (text.size() < kKeyWidth) text.resize(kKeyWidth, ' ');
    text += "= ";
    return text;
}

void appendComment(std::string& text, const char* comment) {
    if (comment == nullptr) return;
    if (text.size() < kCommentColumn) text.resize(kCommentColumn, ' ');
    text += "/ ";
    text += comment;
}

// The offset as the data operations use it: truncated toward zero, reduced to 16 bits.
int offsetOf(double bzero) {
    if (!std::isfinite(bzero)) return 0;
    // For example, 32768.5 gives 32768. A negative value stays negative after fmod, and the later
    // cast to uint16_t gives the same 16-bit offset: -32768 becomes 32768. A non-finite value
    // gives 0.
    return static_cast<int>(std::fmod(std::trunc(bzero), kOffsetModulus));
}

// Samples less the offset, in the file's byte order (big-endian), in one pass; compiled for
// the widest vectors the CPU has.
ASTRELLE_CLONES void toFileOrder(const uint16_t* __restrict in, size_t n, uint16_t offset,
                                 uint16_t* __restrict out) {
    // The subtraction wraps modulo 65536. With offset 32768, a sample of 40000 is stored as 7232,
    // which read as a signed value plus BZERO gives 40000 again.
    for (size_t i = 0; i < n; ++i) out[i] = htobe16(static_cast<uint16_t>(in[i] - offset));
}

std::atomic<unsigned> linkCounter{0};

}  // namespace

// One folder's file. The stdio buffer is ours so that rows go out in few large writes.
struct FITS::OutFile {
    std::string path;
    FILE* fp = nullptr;
    // setvbuf uses this storage for the stream. The destructor's fclose runs before this member is
    // freed, so the buffer outlives every write.
    std::vector<char> buffer;
    int error = 0;  // errno of the first failed write or close, 0 while all is well

    ~OutFile() {
        if (fp != nullptr) std::fclose(fp);
    }
};

const char* FITS::errorString(int code) {
    switch (code) {
        case kErrWrite:
            return "FITS: file could not be written completely";
        case kErrLink:
            return "FITS: link to the newest file could not be replaced";
        default:
            return nullptr;
    }
}

std::unique_ptr<FITS> FITS::initWithBase(const char* base, uint32_t width, uint32_t height) {
    try {
        return std::unique_ptr<FITS>(new FITS(base, width, height));
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

FITS::FITS(const char* base, uint32_t width, uint32_t height)
    : base_(base != nullptr ? base : ""), data_width_(width), data_height_(height), rowbuf_(width) {
    std::fprintf(stderr, "%s:%p\n", "-[FITS initWithBase:width:height:]", static_cast<void*>(this));
}

FITS::~FITS() = default;

bool FITS::open(const char* name, const std::vector<std::string>& paths) {
    const char* fileName = name != nullptr ? name : "";
    std::fprintf(stderr, "%s(%s,%d)\n", "-[FITS open:paths:]", fileName,
                 static_cast<int>(paths.size()));
    fp_.clear();
    n_folders_ = static_cast<int>(paths.size());
    if (n_folders_ == 0) return false;

    fp_.resize(paths.size());
    bool any = false;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].empty()) continue;
        std::string path = paths[i] + "/" + fileName;
        // With exclusive_ set, the "x" mode makes the open fail when the file already exists. Each
        // failure overwrites failedFile_ and failedErrno_, so they name the last failure.
        FILE* f = std::fopen(path.c_str(), exclusive_ ? "wbx" : "wb");
        if (f == nullptr) {
            failedFile_ = path;
            failedErrno_ = errno;
            continue;
        }
        auto file = std::make_unique<OutFile>();
        file->fp = f;
        file->path = path;
        file->buffer.resize(kFileBufferBytes);
        std::setvbuf(f, file->buffer.data(), _IOFBF, file->buffer.size());
        if (i == 0) {
            linkname_ = paths[0] + "/" + base_ + ".fits";
            linktarg_ = path;
        }
        fp_[i] = std::move(file);
        any = true;
    }
    // Cards are written only when at least one file opened. The first five are the ones FITS
    // requires first, and BZERO records the current bzero_.
    if (!any) return false;

    number("T", "SIMPLE", nullptr);
    intValue(16, "BITPIX", nullptr);
    intValue(2, "NAXIS", nullptr);
    intValue(static_cast<int>(data_width_), "NAXIS1", nullptr);
    intValue(static_cast<int>(data_height_), "NAXIS2", nullptr);
    floatValue(1.0, "BSCALE", 8, "real=bzero+bscale*value");
    floatValue(bzero_, "BZERO", 8, nullptr);
    charValue("DU/PIXEL", "BUNIT", nullptr);
    return true;
}

void FITS::writeAll(const void* bytes, size_t n) {
    for (auto& file : fp_) {
        if (!file || file->error != 0) continue;
        if (std::fwrite(bytes, 1, n, file->fp) != n) {
            // fwrite need not set errno, so EIO is used when errno is 0. Only the first error of a
            // file is kept, since the file is skipped afterwards.
            file->error = errno != 0 ? errno : EIO;
            writeFailed_ = true;
        }
    }
}

void FITS::writeHeader(const char* cardText) {
    char cardBytes[kCardBytes];
    // Text longer than a card is cut at 80 bytes and shorter text is padded with spaces; no
    // terminator is written.
    const size_t n = cardText != nullptr ? strnlen(cardText, kCardBytes) : 0;
    if (n > 0) std::memcpy(cardBytes, cardText, n);
    std::memset(cardBytes + n, ' ', kCardBytes - n);
    writeAll(cardBytes, kCardBytes);
    ++nlines_;
}

void FITS::card(const std::string& text) {
    std::string full = text;
    full.resize(kCardBytes, ' ');
    writeHeader(full.c_str());
}

void FITS::number(const char* value, const char* key, const char* comment) {
    const char* v = value != nullptr ? value : "";
    std::string text = keyText(key);
    const size_t length = std::strlen(v);
    // Example: key NAXIS1 and value 640 give "NAXIS1  = ", 10 characters, padded to 27 so that 640
    // ends in column 30. Values of 30 characters or more, or text already reaching that far, are
    // appended directly.
    if (length < kValueEnd && text.size() < kValueEnd - length) {
        text.resize(kValueEnd - length, ' ');
    }
    text += v;
    appendComment(text, comment);
    card(text);
}

void FITS::intValue(int value, const char* key, const char* comment) {
    number(std::to_string(value).c_str(), key, comment);
}

void FITS::floatValue(double value, const char* key, int prec, const char* comment) {
    // Half-up rounding at the last printed decimal, by scaling in steps of ten.
    double v = value;
    // Example with prec 2: 0.125 scales to 12.5, floor(13.0) gives 13, and scaling back gives
    // 0.13. Halves round toward plus infinity, so -0.125 gives -0.12.
    for (int i = 0; i < prec; ++i) v *= 10.0;
    v = std::floor(v + 0.5);
    for (int i = 0; i < prec; ++i) v /= 10.0;
    number(formatNumber("%.*f", prec, v).c_str(), key, comment);
}

void FITS::expValue(double value, const char* key, int prec, const char* comment) {
    number(formatNumber("%.*E", prec, value).c_str(), key, comment);
}

void FITS::charValue(const char* value, const char* key, const char* comment) {
    std::string text = keyText(key);
    // A null or empty value gives no quotes at all and leaves the value field blank. Each quote
    // inside the value is doubled, as FITS strings require.
    if (value != nullptr && *value != '\0') {
        text += '\'';
        for (const char* p = value; *p != '\0'; ++p) {
            if (*p == '\'') text += '\'';
            text += *p;
        }
        text += '\'';
    }
    appendComment(text, comment);
    card(text);
}

void FITS::stringValue(const std::string& value, const char* key, const char* comment) {
    charValue(value.c_str(), key, comment);
}

void FITS::endHeader() {
    std::string filler = "COMMENT";
    filler.resize(kCardBytes, ' ');
    while (nlines_ % kCardsPerBlock != kCardsPerBlock - 1) writeHeader(filler.c_str());
    card("END");
}

void FITS::writeData(const uint16_t* data) {
    if (data == nullptr) return;
    // Many rows at a time, into a chunk larger than the file's buffer: stdio hands most of
    // such a chunk to the kernel as it is instead of copying it into its buffer first.
    const size_t rowBytes = sizeof(uint16_t) * data_width_;
    // A zero width is treated as one-byte rows to avoid dividing by zero. Each chunk holds at
    // least one row, however wide the rows are.
    const size_t rowsPerChunk = std::max<size_t>(1, kChunkBytes / std::max<size_t>(1, rowBytes));
    const auto offset = static_cast<uint16_t>(offsetOf(bzero_));
    std::vector<uint16_t> chunk(std::min<size_t>(rowsPerChunk, data_height_) * data_width_);
    for (size_t r = 0; r < data_height_; r += rowsPerChunk) {
        const size_t n = std::min<size_t>(rowsPerChunk, data_height_ - r) * data_width_;
        toFileOrder(data + r * data_width_, n, offset, chunk.data());
        writeAll(chunk.data(), sizeof(uint16_t) * n);
        nbytes_ += sizeof(uint16_t) * n;
    }
}

void FITS::writeLine(const uint16_t* row) {
    if (bzero_ == 0.0) {
        writeShort(reinterpret_cast<const int16_t*>(row));
    } else {
        writeLine(row, offsetOf(bzero_));
    }
}

void FITS::writeLine(const uint16_t* row, int offset) {
    if (row == nullptr) return;
    // Offset and byte order in one pass: the row is touched once.
    uint16_t* out = rowbuf_.data();
    toFileOrder(row, data_width_, static_cast<uint16_t>(offset), out);
    writeAll(out, sizeof(uint16_t) * data_width_);
    nbytes_ += sizeof(uint16_t) * data_width_;
}

void FITS::writeShort(const int16_t* row) {
    if (row == nullptr) return;
    uint16_t* out = rowbuf_.data();
    toFileOrder(reinterpret_cast<const uint16_t*>(row), data_width_, 0, out);
    writeAll(out, sizeof(uint16_t) * data_width_);
    nbytes_ += sizeof(uint16_t) * data_width_;
}

int FITS::close(int link) {
    std::fprintf(stderr, "%s:%p\n", "-[FITS close:]", static_cast<void*>(this));
    const uint64_t expected = uint64_t{2} * data_width_ * data_height_;
    if (expected != nbytes_) syslog(LOG_WARNING, "%s: inconsistent data size ", "-[FITS close:]");

    static const char zeros[kBlockBytes] = {};
    // Pads the data to a whole 2880-byte block. For 640 by 480 samples, the 614400 bytes leave 960
    // in the last block, so 1920 zero bytes follow; an exact multiple needs no padding. A byte
    // count that differs from 2 times width times height is only logged above.
    const uint64_t padding = (kBlockBytes - nbytes_ % kBlockBytes) % kBlockBytes;
    if (padding > 0) writeAll(zeros, padding);

    int result = 0;
    for (size_t i = 0; i < fp_.size(); ++i) {
        std::unique_ptr<OutFile> file = std::move(fp_[i]);
        if (!file) continue;
        FILE* f = file->fp;
        file->fp = nullptr;
        // A failed fclose counts only when no earlier write error was recorded, so the first cause
        // is the one reported.
        if (std::fclose(f) != 0 && file->error == 0) file->error = errno != 0 ? errno : EIO;
        if (file->error != 0) {
            // A truncated file must not pass for a saved one.
            syslog(LOG_ERR, "%s: %s: %s", "-[FITS close:]", file->path.c_str(),
                   std::strerror(file->error));
            std::remove(file->path.c_str());
            failedFile_ = file->path;
            writeFailed_ = true;
            result = kErrWrite;
            continue;
        }
        // The link is replaced only for folder 0's file, and only once that file closed cleanly. A
        // later folder's write failure sets kErrWrite over a kErrLink, so write failures take
        // precedence.
        if (i == 0 && link != 0 && !replaceLink()) {
            syslog(LOG_ERR, "%s: link %s: %s", "-[FITS close:]", linkname_.c_str(),
                   std::strerror(errno));
            if (result == 0) result = kErrLink;
        }
    }
    return result;
}

bool FITS::replaceLink() const {
    // Made beside the old link and renamed over it, so that the link always points
    // at a complete file, the previous one until this moment.
    std::string temp;
    bool made = false;
    for (int attempt = 0; attempt < kLinkAttempts && !made; ++attempt) {
        // The process id and a process-wide counter keep temporary names apart. A name that
        // already exists is retried up to 100 times, and any other error stops at once.
        temp = linkname_ + ".tmp" + std::to_string(getpid()) + "." +
               std::to_string(linkCounter.fetch_add(1));
        if (symlink(linktarg_.c_str(), temp.c_str()) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    if (!made) return false;
    // rename replaces the old link in one step. On failure the temporary link is removed and errno
    // is restored, so the caller's message reports the rename's error.
    if (std::rename(temp.c_str(), linkname_.c_str()) != 0) {
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return false;
    }
    return true;
}
