/*
 * Reads the primary header of a FITS file card by card, keeping BITPIX, both axes, BSCALE, BZERO
 * and a TRIMSEC/DATASEC section, then loads pixels into memory from malloc(). load() is the shared
 * path: parseHeader fills a Header, choose picks the whole image or the section into a Plan, and
 * sizeData derives byte counts with overflow checks. readRows then fetches only the rows needed,
 * seeking in a regular file or reading in chunks from a pipe. Finally convert or convertInPlace16
 * turns the stored big-endian integers into the requested output type, and the caller frees the
 * result.
 */
#include "fits/FITSRead.h"

#include <endian.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "fits/CLocale.h"

namespace {

constexpr size_t kCardBytes = 80;
constexpr int kCardsPerBlock = 36;
// The keyword fills columns 1 to 8 and "= " columns 9 and 10, so the value text starts at offset
// 10 of the card.
constexpr size_t kValueColumn = 10;  // values start in column 11
// A header longer than this is not a header (and a device such as /dev/zero never ends).
constexpr int kMaxHeaderBlocks = 10000;
// Bound on the data taken from a source whose size is not known in advance (a pipe).
constexpr uint64_t kMaxStreamBytes = uint64_t{1} << 30;
// Growth step for pipe reads: the buffer is at most one chunk larger than the bytes already
// received.
constexpr size_t kStreamChunk = size_t{1} << 20;
// bzero values for which stored + bzero cannot leave the int range.
constexpr double kIntegerOffsetLimit = 1073741824.0;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using RawPtr = std::unique_ptr<unsigned char, FreeDeleter>;

struct Header {
    int bitpix = 0;
    int naxis1 = 0;
    int naxis2 = 0;
    double bzero = 0.0;
    double bscale = 1.0;
    int x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// strtol returns a long, which may be wider than int, so huge header values saturate here instead
// of wrapping; "99999999999" gives INT_MAX.
int clampToInt(long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// The integer at the start of `text` (leading blanks skipped), 0 when there is none.
int readInt(const char* text) {
    return clampToInt(std::strtol(text, nullptr, 10));
}

// Parses with the locale CLocale::get() returns and falls back to plain strtod, under the process
// locale, when it gives none.
double readDouble(const char* text) {
    const locale_t c = CLocale::get();
    if (c != nullptr) return strtod_l(text, nullptr, c);
    return std::strtod(text, nullptr);
}

// Scans "'[%d:%d,%d:%d]'" as sscanf would: values it does not reach keep what they had.
void readSection(const char* text, Header& h) {
    const char* p = text;
    // Without the opening quote and '[' nothing changes. "'[5:100,3:200]'" sets all four values;
    // "'[5:100]'" sets x1 and x2 and then stops at ']' where ',' is expected, so y1 and y2 keep
    // earlier values, including ones from an earlier TRIMSEC or DATASEC card.
    if (*p++ != '\'' || *p++ != '[') return;
    int* const values[] = {&h.x1, &h.x2, &h.y1, &h.y2};
    const char separators[] = {':', ',', ':', ']'};
    for (int k = 0; k < 4; ++k) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p) return;
        *values[k] = clampToInt(v);
        p = end;
        if (*p++ != separators[k]) return;
    }
}

// A prefix match, so any keyword that starts with `key` counts; "END " carries its blank so that
// longer keywords starting with END do not end the header.
bool keyIs(const char* card, const char* key) {
    return std::strncmp(card, key, std::strlen(key)) == 0;
}

// Applies one card; returns true for END.
bool applyCard(const char* card, Header& h) {
    const char* value = card + kValueColumn;
    if (keyIs(card, "BITPIX")) {
        h.bitpix = readInt(value);
    } else if (keyIs(card, "NAXIS1")) {
        h.naxis1 = readInt(value);
    } else if (keyIs(card, "NAXIS2")) {
        h.naxis2 = readInt(value);
    } else if (keyIs(card, "BSCALE")) {
        h.bscale = readDouble(value);
    } else if (keyIs(card, "BZERO")) {
        h.bzero = readDouble(value);
    } else if (keyIs(card, "TRIMSEC") || keyIs(card, "DATASEC")) {
        readSection(value, h);
    } else if (keyIs(card, "END ")) {
        return true;
    }
    return false;
}

// Starts from default values and reads whole 36-card blocks. END is checked only between blocks,
// so the rest of END's block is still read and applied, and the file is left at the first data
// byte. A short read stops at once.
bool parseHeader(FILE* f, Header& h) {
    h = Header();
    bool end = false;
    char card[kCardBytes + 1];
    // Terminator after the 80 bytes, so the string functions never run past the card.
    card[kCardBytes] = '\0';
    bool more = true;
    for (int block = 0; block < kMaxHeaderBlocks && more && !end; ++block) {
        for (int c = 0; c < kCardsPerBlock && more; ++c) {
            more = std::fread(card, 1, kCardBytes, f) == kCardBytes;
            // A NUL inside a card ends its text, as it would for the C string functions.
            if (more && applyCard(card, h)) end = true;
        }
    }
    return end && h.bitpix != 0 && h.naxis1 > 0 && h.naxis2 > 0;
}

// Where the pixels of the result come from.
struct Plan {
    int bytesPerPixel = 0;
    int x1 = 1, y1 = 1;
    int width = 0, height = 0;
    uint64_t rowBytes = 0;   // one stored row
    uint64_t skipBytes = 0;  // rows before the first one wanted
    uint64_t dataBytes = 0;  // the rows wanted
};

// Chooses section or whole image; false for a section outside the image or reversed.
bool choose(const Header& h, int trim, Plan& p) {
    // The section is used only when trim is set and all four values are non-zero; a partial
    // section falls back to the whole image. With NAXIS1 = 100 and x1:x2 = 5:100 the width becomes
    // 96.
    const bool section = trim != 0 && h.x1 != 0 && h.x2 != 0 && h.y1 != 0 && h.y2 != 0;
    int x1 = 1, x2 = h.naxis1, y1 = 1, y2 = h.naxis2;
    if (section) {
        x1 = h.x1;
        x2 = h.x2;
        y1 = h.y1;
        y2 = h.y2;
        // Rejects a section that is reversed or reaches outside the axes, so the later unsigned
        // row arithmetic never sees negative counts.
        if (x1 < 1 || x1 > x2 || x2 > h.naxis1 || y1 < 1 || y1 > y2 || y2 > h.naxis2) {
            return false;
        }
    }
    p.x1 = x1;
    p.y1 = y1;
    p.width = x2 - x1 + 1;
    p.height = y2 - y1 + 1;
    return true;
}

// Accepts only integer BITPIX 16 and 32. rowBytes is a whole stored row, even for a section,
// because rows are read whole and cropped in convert. Example: NAXIS1 4000, 16-bit, y1 11, height
// 100 gives rowBytes 8000, skipBytes 80000 and dataBytes 800000. dataBytes must also fit a size_t
// for malloc.
bool sizeData(const Header& h, Plan& p) {
    if (h.bitpix != 16 && h.bitpix != 32) return false;
    p.bytesPerPixel = h.bitpix / 8;
    p.rowBytes = static_cast<uint64_t>(h.naxis1) * static_cast<uint64_t>(p.bytesPerPixel);
    return !__builtin_mul_overflow(p.rowBytes, static_cast<uint64_t>(p.y1 - 1), &p.skipBytes) &&
           !__builtin_mul_overflow(p.rowBytes, static_cast<uint64_t>(p.height), &p.dataBytes) &&
           p.dataBytes <= SIZE_MAX;
}

// Skips by reading and discarding, because a pipe cannot seek.
bool skipStream(FILE* f, uint64_t n) {
    char chunk[4096];
    while (n > 0) {
        const size_t want = n < sizeof chunk ? static_cast<size_t>(n) : sizeof chunk;
        if (std::fread(chunk, 1, want, f) != want) return false;
        n -= want;
    }
    return true;
}

// Reads the wanted rows with one bulk read when the file's size is known (and big enough);
// from a pipe, in chunks, never holding more than the source has delivered.
RawPtr readRows(FILE* f, const Plan& p) {
    struct stat st {};
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        const off_t pos = ftello(f);
        // Comparing the bytes left in the file with what the Plan needs, before allocating, stops
        // a header with inflated axes from causing a large malloc or a short read.
        if (pos < 0 || st.st_size < pos) return nullptr;
        const uint64_t remaining = static_cast<uint64_t>(st.st_size - pos);
        if (remaining < p.skipBytes || remaining - p.skipBytes < p.dataBytes) return nullptr;
        if (p.skipBytes > 0 && fseeko(f, static_cast<off_t>(p.skipBytes), SEEK_CUR) != 0) {
            return nullptr;
        }
        RawPtr raw(static_cast<unsigned char*>(std::malloc(static_cast<size_t>(p.dataBytes))));
        if (!raw) return nullptr;
        if (std::fread(raw.get(), 1, static_cast<size_t>(p.dataBytes), f) != p.dataBytes) {
            return nullptr;
        }
        return raw;
    }
    // Written as a subtraction so that skipBytes + dataBytes cannot overflow while it is checked
    // against the stream limit.
    if (p.skipBytes > kMaxStreamBytes || p.dataBytes > kMaxStreamBytes - p.skipBytes) {
        return nullptr;
    }
    if (!skipStream(f, p.skipBytes)) return nullptr;
    RawPtr raw;
    size_t have = 0;
    const auto total = static_cast<size_t>(p.dataBytes);
    while (have < total) {
        const size_t want = total - have < kStreamChunk ? total - have : kStreamChunk;
        // Released before realloc so that a failed realloc can free the old block exactly once; on
        // success raw takes the grown block, and an early return after a short fread frees it.
        unsigned char* old = raw.release();
        void* grown = std::realloc(old, have + want);
        if (grown == nullptr) {
            std::free(old);
            return nullptr;
        }
        raw.reset(static_cast<unsigned char*>(grown));
        if (std::fread(raw.get() + have, 1, want, f) != want) return nullptr;
        have += want;
    }
    return raw;
}

// FITS stores big-endian two's complement. memcpy avoids unaligned loads, and the int16_t cast
// restores the sign of 16-bit samples.
int32_t storedPixel(const unsigned char* at, int bytesPerPixel) {
    if (bytesPerPixel == 2) {
        uint16_t v;
        std::memcpy(&v, at, sizeof v);
        return static_cast<int16_t>(be16toh(v));
    }
    uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return static_cast<int32_t>(be32toh(v));
}

// Truncation toward zero into an int; values outside it saturate and NaN gives 0.
int32_t truncToInt(double d) {
    if (std::isnan(d)) return 0;
    // Anything at or above 2^31 saturates. The lower bound is -2^31 - 1 because values just above
    // it still truncate to INT32_MIN.
    if (d >= 2147483648.0) return INT32_MAX;
    if (d <= -2147483649.0) return INT32_MIN;
    return static_cast<int32_t>(d);
}

// Only a 32-bit stored sample can leave the int range: 2147483647 plus an offset of 1 gives
// INT32_MAX.
int32_t saturate(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

template <typename Out>
Out fromInt(int32_t v) {
    return static_cast<Out>(v);
}
// Keeps the low 16 bits, so out-of-range results wrap: -1 becomes 65535. Stored -32768 with BZERO
// 32768 gives 0.
template <>
uint16_t fromInt<uint16_t>(int32_t v) {
    return static_cast<uint16_t>(static_cast<uint32_t>(v));
}

// BSCALE exactly 1 and a whole BZERO within ±2^30 allow pure integer arithmetic, and int64 sums
// cannot overflow.
bool integerOffset(const Header& h) {
    return h.bscale == 1.0 && h.bzero == std::trunc(h.bzero) &&
           std::fabs(h.bzero) <= kIntegerOffsetLimit;
}

template <typename Out>
void convert(const unsigned char* raw, const Header& h, const Plan& p, Out* out) {
    // Floating-point outputs always take the double path, even when the offset is a whole number.
    const bool exact = integerOffset(h) && !std::is_floating_point<Out>::value;
    const auto offset = exact ? static_cast<int64_t>(h.bzero) : 0;
    for (int r = 0; r < p.height; ++r) {
        // Row r of the block that was read, which already begins at row y1, starting at column x1.
        const unsigned char* src = raw + static_cast<uint64_t>(r) * p.rowBytes +
                                   static_cast<uint64_t>(p.x1 - 1) * p.bytesPerPixel;
        Out* dst = out + static_cast<size_t>(r) * static_cast<size_t>(p.width);
        for (int i = 0; i < p.width; ++i) {
            const int32_t s =
                storedPixel(src + static_cast<size_t>(i) * p.bytesPerPixel, p.bytesPerPixel);
            if (exact) {
                dst[i] = fromInt<Out>(saturate(s + offset));
            } else {
                // Example: stored -32768 with BZERO 32768.5 gives 0.5, which truncates to 0 for
                // integer outputs.
                const double v = s * h.bscale + h.bzero;
                if constexpr (std::is_floating_point<Out>::value) {
                    dst[i] = static_cast<Out>(v);
                } else {
                    dst[i] = fromInt<Out>(truncToInt(v));
                }
            }
        }
    }
}

// The common case, a whole 16-bit image to 16 bits with a whole offset: converted where it
// was read, in one pass that the compiler vectorises.
void convertInPlace16(unsigned char* raw, size_t count, double bzero) {
    auto* px = reinterpret_cast<uint16_t*>(raw);
    const auto offset = static_cast<uint16_t>(static_cast<int64_t>(bzero));
    for (size_t i = 0; i < count; ++i) px[i] = static_cast<uint16_t>(be16toh(px[i]) + offset);
}

template <typename Out>
Out* load(const char* name, const char* path, int* width, int* height, int trim) {
    // Logged before any check, so even a call with a null path leaves a line.
    std::fprintf(stderr, "%s(%s)\n", name, path != nullptr ? path : "(null)");
    if (path == nullptr) return nullptr;
    FilePtr f(std::fopen(path, "rb"));
    if (!f) return nullptr;

    Header h;
    const bool usable = parseHeader(f.get(), h);
    {
        // The header values are printed under a CLocale::Scope even when the header is unusable,
        // so a failed load still shows what was parsed.
        const CLocale::Scope cLocale;
        std::printf("bp=%d, n1=%d, n2=%d, bz=%f, bs=%f, x=%d:%d, y=%d:%d\n", h.bitpix, h.naxis1,
                    h.naxis2, h.bzero, h.bscale, h.x1, h.x2, h.y1, h.y2);
    }
    if (!usable) return nullptr;

    Plan p;
    // Only a rejected section zeroes the sizes. Later failures return null with width and height
    // already set to the planned size.
    if (!choose(h, trim, p)) {
        if (width != nullptr) *width = 0;
        if (height != nullptr) *height = 0;
        return nullptr;
    }
    if (width != nullptr) *width = p.width;
    if (height != nullptr) *height = p.height;
    if (!sizeData(h, p)) return nullptr;

    RawPtr raw = readRows(f.get(), p);
    if (!raw) return nullptr;
    const size_t pixels = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);

    if constexpr (std::is_same<Out, uint16_t>::value) {
        // Full-width rows need no cropping, so the read buffer, which came from malloc, is
        // converted in place and handed over as the result with no second allocation.
        if (p.bytesPerPixel == 2 && p.width == h.naxis1 && integerOffset(h)) {
            convertInPlace16(raw.get(), pixels, h.bzero);
            return reinterpret_cast<Out*>(raw.release());
        }
    }
    size_t outBytes = 0;
    // Guards the pixel count times the element size before malloc.
    if (__builtin_mul_overflow(pixels, sizeof(Out), &outBytes)) return nullptr;
    Out* out = static_cast<Out*>(std::malloc(outBytes));
    if (out == nullptr) return nullptr;
    convert(raw.get(), h, p, out);
    return out;
}

}  // namespace

// Every non-null output is written even on failure, with the defaults (BSCALE 1, others 0) for
// anything not parsed; a null `f` yields only defaults.
extern "C" int fits_read_header(FILE* f, int* bitpix, int* naxis1, int* naxis2, double* bzero,
                                double* bscale, int* x1, int* x2, int* y1, int* y2) {
    Header h;
    const bool usable = f != nullptr && parseHeader(f, h);
    if (bitpix != nullptr) *bitpix = h.bitpix;
    if (naxis1 != nullptr) *naxis1 = h.naxis1;
    if (naxis2 != nullptr) *naxis2 = h.naxis2;
    if (bzero != nullptr) *bzero = h.bzero;
    if (bscale != nullptr) *bscale = h.bscale;
    if (x1 != nullptr) *x1 = h.x1;
    if (x2 != nullptr) *x2 = h.x2;
    if (y1 != nullptr) *y1 = h.y1;
    if (y2 != nullptr) *y2 = h.y2;
    return usable ? 1 : 0;
}

extern "C" uint16_t* fits_load16(const char* path, int* width, int* height, int trim) {
    return load<uint16_t>("fits_load16", path, width, height, trim);
}

extern "C" int32_t* fits_load32(const char* path, int* width, int* height, int trim) {
    return load<int32_t>("fits_load32", path, width, height, trim);
}

extern "C" float* fits_load4(const char* path, int* width, int* height, int trim) {
    return load<float>("fits_load4", path, width, height, trim);
}
