// kolvi-snapshot: takes one exposure through the camera SDK and writes it as a PGM (or,
// from a colour camera, a PPM) file a person can look at.
//
//   kolvi-snapshot [-o file] [-t seconds] [-b binning] [-g gain] [-c camera index] [-raw]
//
// By default the picture is stretched for the eye (from the sky level to the brightest
// stars, square-root curve) into 8 bits; -raw writes the camera's 16-bit samples as they
// came (PGM with maximum 65535, big-endian).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devices/KolviCamera2.h"

namespace {

constexpr int kOffset = 10;
constexpr double kDefaultSeconds = 2.0;
constexpr double kStatusWait = 2.0;  // seconds beyond the exposure time
constexpr double kLowCut = 0.05;     // share of samples below the black point
constexpr double kHighCut = 0.9995;  // share of samples below the white point

// These are the defaults; parseOptions overwrites only the fields whose option appears on the
// command line.
struct Options {
    std::string output = "kolvi-snapshot.pgm";
    double seconds = kDefaultSeconds;
    int bin = 1;
    int gain = 0;
    int index = 0;
    bool raw = false;
};

// The exit status 2 tells a bad command line apart from a failed camera or file step, which
// returns 1.
int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [-o file] [-t seconds] [-b binning 1-4] [-g gain 0-600] "
                 "[-c camera index] [-raw]\n",
                 program);
    return 2;
}

// Options are read left to right, and a repeated option overwrites the earlier one. An unknown
// option, an option without its value, or a number with trailing characters makes this return
// false, and main then prints the usage.
bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        char* end = nullptr;
        if (arg == "-raw") {
            o->raw = true;
        } else if (arg == "-o" && hasValue) {
            o->output = argv[++i];
        } else if (arg == "-t" && hasValue) {
            o->seconds = std::strtod(argv[++i], &end);
            // The negated test also refuses NaN, which fails every comparison; values such as -t 0
            // or -t 5000 are refused rather than clamped.
            if (*end != '\0' || !(o->seconds > 0.0) || o->seconds > 3600.0) return false;
        } else if ((arg == "-b" || arg == "-g" || arg == "-c") && hasValue) {
            const long v = std::strtol(argv[++i], &end, 10);
            if (*end != '\0') return false;
            // Out-of-range binning and gain are clamped, not refused: -b 9 becomes 4 and -g -5
            // becomes 0. A negative camera index becomes 0.
            if (arg == "-b") o->bin = static_cast<int>(std::clamp(v, 1L, 4L));
            if (arg == "-g") o->gain = static_cast<int>(std::clamp(v, 0L, 600L));
            if (arg == "-c") o->index = static_cast<int>(std::max(v, 0L));
        } else {
            return false;
        }
    }
    return true;
}

// Maps samples to 8 bits between two percentiles, with a square-root curve.
std::vector<unsigned char> stretch(const std::vector<uint16_t>& samples) {
    std::vector<uint16_t> sorted(samples);
    // Each call partly reorders the copy so that position k holds what a full sort would put
    // there, with k = share × (n − 1) rounded down; e.g. 0.05 of 1001 samples gives k = 50.
    const auto at = [&](double share) {
        const auto k = static_cast<size_t>(share * static_cast<double>(sorted.size() - 1));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k),
                         sorted.end());
        return static_cast<double>(sorted[k]);
    };
    const double low = at(kLowCut);
    // The white point stays at least one count above the black point, so the division below never
    // divides by zero on a flat image.
    const double high = std::max(at(kHighCut), low + 1.0);
    std::vector<unsigned char> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        // With low 1000 and high 3000, a sample of 1500 gives v = 0.25, then sqrt 0.5, then 128.
        // Samples at or below low map to 0, and samples at or above high map to 255.
        const double v = std::clamp((samples[i] - low) / (high - low), 0.0, 1.0);
        out[i] = static_cast<unsigned char>(std::lround(255.0 * std::sqrt(v)));
    }
    return out;
}

bool writeFile(const Options& o, int width, int height, bool colour,
               const std::vector<unsigned char>& image) {
    std::FILE* f = std::fopen(o.output.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "kolvi-snapshot: cannot create %s: %s\n", o.output.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::vector<unsigned char> body;
    if (colour) {
        // Camera order is blue, green, red; PPM wants red, green, blue.
        std::vector<uint16_t> samples(image.begin(), image.end());
        std::vector<unsigned char> s = stretch(samples);
        body.resize(s.size());
        // Each pixel takes three bytes, and p + 2 < size keeps the swap inside the buffer.
        for (size_t p = 0; p + 2 < s.size(); p += 3) {
            body[p] = s[p + 2];
            body[p + 1] = s[p + 1];
            body[p + 2] = s[p];
        }
        std::fprintf(f, "P6\n%d %d\n255\n", width, height);
    } else {
        std::vector<uint16_t> samples(static_cast<size_t>(width) * height);
        // The RAW16 bytes are read as 16-bit samples in host byte order; copying them whole avoids
        // unaligned reads from the byte vector.
        std::memcpy(samples.data(), image.data(), samples.size() * sizeof(uint16_t));
        if (o.raw) {
            body.resize(samples.size() * 2);
            for (size_t i = 0; i < samples.size(); ++i) {
                // A PGM with a maximum above 255 stores each sample high byte first, so the bytes
                // are ordered explicitly whatever the host order.
                body[2 * i] = static_cast<unsigned char>(samples[i] >> 8);
                body[2 * i + 1] = static_cast<unsigned char>(samples[i] & 0xFF);
            }
            std::fprintf(f, "P5\n%d %d\n65535\n", width, height);
        } else {
            body = stretch(samples);
            std::fprintf(f, "P5\n%d %d\n255\n", width, height);
        }
    }
    const bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
    // fclose runs even when the write fell short, so the file is closed either way; either failure
    // makes the result false.
    return (std::fclose(f) == 0) && ok;
}

// Returns 0 on success and non-zero on any failure; the buffer must already be sized for the
// region set on the camera.
int expose(int id, double seconds, std::vector<unsigned char>* image) {
    const auto start = std::chrono::steady_clock::now();
    if (KolviStartExposure(id, 0) != 0) return 1;
    int status = KOLVI_EXP_WORKING;
    // Polls every 20 ms and gives up kStatusWait seconds after the exposure should have ended;
    // e.g. a 2 s exposure is waited on for at most about 4 s.
    while (status == KOLVI_EXP_WORKING) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (KolviGetExpStatus(id, &status) != 0) return 1;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > seconds + kStatusWait) break;
    }
    // This covers both a failed exposure and one still working when the wait ran out; in both
    // cases the exposure is stopped before returning.
    if (status != KOLVI_EXP_SUCCESS) {
        KolviStopExposure(id);
        return 1;
    }
    return KolviGetDataAfterExp(id, image->data(), static_cast<long>(image->size()));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) return usage(argv[0]);
    const int count = KolviGetNumOfConnectedCameras();
    if (o.index >= count) {
        std::fprintf(stderr, "kolvi-snapshot: no camera %d (%d found)\n", o.index, count);
        return 1;
    }
    KolviCameraInfo info{};
    // The -c index selects a property record; opening and every later call use the record's
    // cameraId, which can differ from the index.
    KolviGetCameraProperty(&info, o.index);
    const int id = info.cameraId;
    if (KolviOpenCamera(id) != 0) {
        std::fprintf(stderr, "kolvi-snapshot: cannot open %s\n", info.name);
        return 1;
    }
    KolviInitCamera(id);
    const bool colour = info.isColorCam != 0;
    // After binning, width is rounded down to a multiple of 8 and height to a multiple of 2; e.g.
    // 4144 / 3 = 1381 gives width 1376.
    const int width = static_cast<int>(info.maxWidth / o.bin) / 8 * 8;
    const int height = static_cast<int>(info.maxHeight / o.bin) / 2 * 2;
    const int type = colour ? KOLVI_IMG_RGB24 : KOLVI_IMG_RAW16;
    KolviSetControlValue(id, KOLVI_GAIN, o.gain, 0);
    KolviSetControlValue(id, KOLVI_OFFSET, kOffset, 0);
    // The exposure control takes microseconds: -t 2.5 becomes 2500000.
    KolviSetControlValue(id, KOLVI_EXPOSURE, std::llround(o.seconds * 1e6), 0);
    if (KolviSetROIFormat(id, width, height, o.bin, type) != 0) {
        std::fprintf(stderr, "kolvi-snapshot: the camera refused %dx%d bin %d\n", width, height,
                     o.bin);
        KolviCloseCamera(id);
        return 1;
    }
    // RAW16 takes two bytes a pixel and RGB24 takes three; expose fills this buffer in place.
    std::vector<unsigned char> image(static_cast<size_t>(width) * height * (colour ? 3 : 2));
    const int rc = expose(id, o.seconds, &image);
    // The camera is closed before the file is written, so a failed write leaves no camera open.
    KolviCloseCamera(id);
    if (rc != 0) {
        std::fprintf(stderr, "kolvi-snapshot: the exposure failed\n");
        return 1;
    }
    if (!writeFile(o, width, height, colour, image)) return 1;
    std::printf("%s: %s, %dx%d, %.3f s, bin %d, gain %d\n", o.output.c_str(), info.name, width,
                height, o.seconds, o.bin, o.gain);
    return 0;
}
