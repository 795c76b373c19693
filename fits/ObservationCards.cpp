/*
 * Writes an Observation to an open FITS writer as header cards: first the program's own cards,
 * then the standard keywords, always in that order through FITS's charValue, intValue and
 * floatValue. Also provides the text helpers these cards use: UTC formatting, ISO time with
 * milliseconds, frame type names and an ASCII filter for free text.
 */
#include "fits/ObservationCards.h"

#include <cstdio>

#include "fits/FITS.h"

namespace {

constexpr int kExptimePrecision = 6;
constexpr int kTemperaturePrecision = 1;
constexpr int kPixelSizePrecision = 2;
constexpr int kMsPerSecond = 1000;
constexpr char kFirstPrintable = ' ';
constexpr char kLastPrintable = '~';
// Forty bytes hold every stamp written here. The WINDOW buffer is twice that, because four ints of
// up to 11 characters plus "[:,:]" can reach 49.
constexpr size_t kStampSize = 40;

// gmtime_r gives UTC. strftime returns 0 when the text does not fit, which yields an empty string.
std::string utcText(std::time_t t, const char* format) {
    struct tm utc {};
    gmtime_r(&t, &utc);
    char text[kStampSize];
    const size_t n = strftime(text, sizeof text, format, &utc);
    return std::string(text, n);
}

// The program's own cards, in their fixed order.
void writeOwnCards(FITS& fits, const Observation& obs) {
    fits.charValue(utcText(obs.opened, "%Y-%m-%d").c_str(), "UT-DATE", "UT date");
    fits.charValue(utcText(obs.opened, "%H:%M:%S").c_str(), "UT-TIME", "UT time");
    fits.floatValue(obs.exptime, "EXPTIME", kExptimePrecision, "[seconds]");
    fits.intValue(obs.bin, "BINNING", nullptr);
    char region[kStampSize * 2];
    // 1-based, inclusive coordinates: startX 0 and w 100 give "1:100".
    std::snprintf(region, sizeof region, "[%d:%d,%d:%d]", obs.startX + 1, obs.startX + int(obs.w),
                  obs.startY + 1, obs.startY + int(obs.h));
    fits.charValue(region, "WINDOW", nullptr);
    fits.intValue(obs.gain, "CCD-GAIN", "0..600");
    fits.intValue(obs.offset, "CCD-OFFS", "0..100");
    fits.floatValue(obs.temperature, "CCD-TEMP", kTemperaturePrecision, "CCD temperature [C]");
    // The int() conversion truncates toward zero, so 99.9 percent is written as 99.
    fits.intValue(int(obs.coolerPercent), "CCD-COOL", "CCD cooler [percent]");
    if (obs.filter) fits.charValue(headerAscii(*obs.filter).c_str(), "FILTER", "filter name");
    fits.charValue(headerAscii(obs.object).c_str(), "OBJECT", nullptr);
    fits.charValue(headerAscii(obs.comment).c_str(), "COMMENT", nullptr);
    fits.charValue(headerAscii(obs.software).c_str(), "SOFTWARE", nullptr);
}

// Standard keywords, with the meaning and comments calibration tools expect.
void writeStandardCards(FITS& fits, const Observation& obs) {
    fits.charValue(isoMilliseconds(obs.start).c_str(), "DATE-OBS", "UTC start of the exposure");
    if (!obs.instrument.empty())
        fits.charValue(headerAscii(obs.instrument).c_str(), "INSTRUME", "camera model");
    fits.intValue(obs.bin, "XBINNING", "binning factor in x");
    fits.intValue(obs.bin, "YBINNING", "binning factor in y");
    fits.intValue(obs.gain, "GAIN", "sensor gain");
    fits.intValue(obs.offset, "OFFSET", "sensor offset");
    if (obs.setTemp)
        fits.floatValue(*obs.setTemp, "SET-TEMP", kTemperaturePrecision, "cooler set-point [C]");
    fits.charValue(imageTypeName(obs.frameType), "IMAGETYP", "type of frame");
    if (obs.pixelSize) {
        // The unbinned size times the binning: 3.76 µm at bin 2 gives 7.52.
        const double size = *obs.pixelSize * obs.bin;
        fits.floatValue(size, "XPIXSZ", kPixelSizePrecision, "pixel width [um], binned");
        fits.floatValue(size, "YPIXSZ", kPixelSizePrecision, "pixel height [um], binned");
    }
    fits.charValue("TOP-DOWN", "ROWORDER", "first row is the top of the image");
    if (!obs.bayerPattern.empty()) {
        // The pattern is named from the file's own first pixel, so readers that ignore the
        // offsets (and those that apply them) read the same colours.
        fits.charValue(obs.bayerPattern.c_str(), "BAYERPAT", "colour filters from the first pixel");
        // Zero because the pattern is already named from the file's first pixel.
        fits.intValue(0, "XBAYROFF", "pattern starts at the first column");
        fits.intValue(0, "YBAYROFF", "pattern starts at the first row");
    }
}

}  // namespace

void writeObservationCards(FITS& fits, const Observation& obs) {
    writeOwnCards(fits, obs);
    writeStandardCards(fits, obs);
}

std::string isoMilliseconds(std::chrono::system_clock::time_point t) {
    using std::chrono::milliseconds;
    const auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Floor division, so that times before 1970 still give a millisecond in 0..999.
    auto seconds = ms / kMsPerSecond;
    auto rest = ms % kMsPerSecond;
    // C++ division truncates toward zero, so -1 ms gives seconds 0 and rest -1. The correction
    // makes that seconds -1 and rest 999, which is 1969-12-31T23:59:59.999.
    if (rest < 0) {
        rest += kMsPerSecond;
        --seconds;
    }
    char text[kStampSize];
    std::snprintf(text, sizeof text, "%s.%03d",
                  utcText(std::time_t(seconds), "%Y-%m-%dT%H:%M:%S").c_str(), int(rest));
    return text;
}

const char* imageTypeName(FrameType type) {
    // Any value outside the four enumerators also gives "Light Frame".
    switch (type) {
        case FrameType::kDark:
            return "Dark Frame";
        case FrameType::kFlat:
            return "Flat Field";
        case FrameType::kBias:
            return "Bias Frame";
        case FrameType::kLight:
        default:
            return "Light Frame";
    }
}

std::string headerAscii(const std::string& text) {
    std::string ascii;
    ascii.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A lead byte, or a stray continuation byte, and the continuation bytes after it become
        // one '?': "é" (C3 A9) gives "?".
        if (c >= 0x80) {
            // One '?' for a whole UTF-8 sequence: skip its continuation bytes.
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80)
                ++i;
            ascii += '?';
        } else if (c < static_cast<unsigned char>(kFirstPrintable) ||
                   c > static_cast<unsigned char>(kLastPrintable)) {
            // Control characters and DEL become a space rather than '?'.
            ascii += ' ';
        } else {
            ascii += char(c);
        }
    }
    return ascii;
}
