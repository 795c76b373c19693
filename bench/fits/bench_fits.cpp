// Writing and reading a full-frame 16-bit image (4144 x 2822) with our FITS code and with
// cfitsio, in the same folder and the same run, twice: in memory (/dev/shm) and on disk.
// Then recording video to a SER file against plain write() calls of the same frames to the
// same folder on disk. Prints each figure as a ratio against its reference.
//
// The disk folder is a fresh one under $ASTRELLE_BENCH_DIR, else under $TMPDIR or /var/tmp
// (on disk also where /tmp is a memory file system).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fitsio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fits/FITS.h"
#include "fits/FITSRead.h"
#include "fits/SerWriter.h"

namespace {

constexpr uint32_t kWidth = 4144;
constexpr uint32_t kHeight = 2822;
constexpr int kRepetitions = 5;

// A fresh folder under `parent`, removed with its files at the end.
class Folder {
  public:
    explicit Folder(const std::string& parent) {
        std::string templ = parent + "/bench-fits-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            std::perror(parent.c_str());
            std::exit(1);
        }
        path_ = templ;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string diskParent() {
    for (const char* name : {"ASTRELLE_BENCH_DIR", "TMPDIR"}) {
        const char* given = std::getenv(name);
        if (given != nullptr && *given != '\0') return given;
    }
    return "/var/tmp";
}

// A sky-like frame: a pedestal, a gradient and noise-like low bits.
std::vector<uint16_t> skyFrame(uint32_t width, uint32_t height) {
    std::vector<uint16_t> image(static_cast<size_t>(width) * height);
    uint32_t state = 12345;
    for (size_t i = 0; i < image.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        image[i] = static_cast<uint16_t>(1000 + (i % width) / 8 + (state >> 24));
    }
    return image;
}

const std::vector<uint16_t>& fullFrame() {
    static const std::vector<uint16_t> image = skyFrame(kWidth, kHeight);
    return image;
}

// Sends one standard stream to /dev/null for its lifetime: the trace lines of the FITS code
// are not what is measured, and they would bury the report.
class Silence {
  public:
    Silence(std::FILE* stream) : stream_(stream), fd_(fileno(stream)) {
        std::fflush(stream_);
        saved_ = dup(fd_);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, fd_);
            close(null);
        }
    }
    ~Silence() {
        std::fflush(stream_);
        if (saved_ >= 0) {
            dup2(saved_, fd_);
            close(saved_);
        }
    }
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;

  private:
    std::FILE* stream_;
    int fd_;
    int saved_ = -1;
};

bool writeOurs(const std::string& dir, const char* name) {
    auto fits = FITS::initWithBase("bench", kWidth, kHeight);
    if (!fits || !fits->open(name, {dir})) return false;
    fits->endHeader();
    fits->writeData(fullFrame().data());
    return fits->close(0) == 0;
}

bool writeCfitsio(const std::string& path) {
    fitsfile* f = nullptr;
    int status = 0;
    long axes[2] = {kWidth, kHeight};
    const std::string create = "!" + path;  // replace an existing file
    fits_create_file(&f, create.c_str(), &status);
    fits_create_img(f, USHORT_IMG, 2, axes, &status);
    fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(fullFrame().size()),
                   const_cast<uint16_t*>(fullFrame().data()), &status);
    fits_close_file(f, &status);
    return status == 0;
}

void frameBytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * int64_t{2} * kWidth * kHeight);
}

void writeAstrelle(benchmark::State& state, const Folder* folder) {
    const Silence quiet(stderr);
    const std::string path = folder->file("ours.fits");
    for (auto _ : state) {
        // Removed first, as cfitsio's "!" does with its file: truncating a file whose pages
        // are still being written back waits for the disk, and the program itself never
        // writes over an exposure.
        std::remove(path.c_str());
        if (!writeOurs(folder->path(), "ours.fits")) state.SkipWithError("write failed");
    }
    frameBytes(state);
}

void writeReference(benchmark::State& state, const Folder* folder) {
    const std::string path = folder->file("cfitsio.fits");
    for (auto _ : state) {
        if (!writeCfitsio(path)) state.SkipWithError("cfitsio write failed");
    }
    frameBytes(state);
}

void readAstrelle(benchmark::State& state, const Folder* folder) {
    const std::string path = folder->file("read.fits");
    if (!writeCfitsio(path)) state.SkipWithError("cannot prepare the file");
    const Silence quietOut(stdout);
    const Silence quietErr(stderr);
    for (auto _ : state) {
        int w = 0, h = 0;
        uint16_t* pixels = fits_load16(path.c_str(), &w, &h, 0);
        if (pixels == nullptr) state.SkipWithError("fits_load16 failed");
        benchmark::DoNotOptimize(pixels);
        std::free(pixels);
    }
    frameBytes(state);
}

void readReference(benchmark::State& state, const Folder* folder) {
    const std::string path = folder->file("read.fits");
    if (!writeCfitsio(path)) state.SkipWithError("cannot prepare the file");
    for (auto _ : state) {
        fitsfile* f = nullptr;
        int status = 0;
        int anynul = 0;
        const size_t n = static_cast<size_t>(kWidth) * kHeight;
        // Allocated per read, as fits_load16 does.
        auto* pixels = static_cast<uint16_t*>(std::malloc(n * sizeof(uint16_t)));
        fits_open_file(&f, path.c_str(), READONLY, &status);
        fits_read_img(f, TUSHORT, 1, static_cast<LONGLONG>(n), nullptr, pixels, &anynul, &status);
        fits_close_file(f, &status);
        if (status != 0) state.SkipWithError("cfitsio read failed");
        benchmark::DoNotOptimize(pixels);
        std::free(pixels);
    }
    frameBytes(state);
}

// --- video ---

struct Video {
    uint32_t width;
    uint32_t height;
    uint32_t bits;
    int frames;  // per iteration: a second or so of video
};
constexpr Video kVga8{640, 480, 8, 200};
constexpr Video kFull16{1936, 1096, 16, 30};

size_t videoFrameBytes(const Video& v) {
    return size_t{v.width} * v.height * (v.bits / 8);
}

// A few distinct frames, cycled: the bytes written differ from frame to frame.
std::vector<std::vector<uint8_t>> videoFrames(const Video& v) {
    constexpr int kDistinct = 4;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < kDistinct; ++i) {
        const std::vector<uint16_t> sky = skyFrame(v.width, v.height + i);
        const auto* bytes = reinterpret_cast<const uint8_t*>(sky.data());
        frames.emplace_back(bytes, bytes + videoFrameBytes(v));
    }
    return frames;
}

void recordSer(benchmark::State& state, const Folder* folder, Video v) {
    const auto frames = videoFrames(v);
    SerWriter::Format format;
    format.width = v.width;
    format.height = v.height;
    format.bitsPerSample = v.bits;
    const std::string path = folder->file("video.ser");
    for (auto _ : state) {
        std::remove(path.c_str());
        int error = 0;
        const auto start = std::chrono::system_clock::now();
        auto writer = SerWriter::create(path, format, start, &error);
        if (!writer) {
            state.SkipWithError("cannot create the SER file");
            break;
        }
        for (int i = 0; i < v.frames; ++i) {
            if (writer->addFrame(frames[size_t(i) % frames.size()].data(), start) != 0)
                state.SkipWithError("SER write failed");
        }
        if (writer->finish() != 0) state.SkipWithError("SER finish failed");
    }
    state.SetBytesProcessed(state.iterations() * v.frames * int64_t(videoFrameBytes(v)));
}

// The same frames with one write() each, into a file opened and closed the same way.
void writePlain(benchmark::State& state, const Folder* folder, Video v) {
    const auto frames = videoFrames(v);
    const std::string path = folder->file("plain.raw");
    for (auto _ : state) {
        std::remove(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            state.SkipWithError("cannot create the file");
            break;
        }
        for (int i = 0; i < v.frames; ++i) {
            const auto& frame = frames[size_t(i) % frames.size()];
            if (::write(fd, frame.data(), frame.size()) != ssize_t(frame.size()))
                state.SkipWithError("write failed");
        }
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * v.frames * int64_t(videoFrameBytes(v)));
}

// Keeps the median real time per iteration of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal, so that a saved report stays plain text.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                median[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> median;
};

void printRatio(const RatioReporter& r, const char* what, const std::string& ours,
                const std::string& ref, double goal) {
    const auto a = r.median.find(ours);
    const auto b = r.median.find(ref);
    if (a == r.median.end() || b == r.median.end() || b->second <= 0) {
        std::printf("%s: not measured\n", what);
        return;
    }
    const double ratio = a->second / b->second;
    std::printf("%s (time / reference's, median): %.3f (goal <= %.2f %s)\n", what, ratio, goal,
                ratio <= goal ? "met" : "NOT met");
}

void add(const std::string& name, void (*run)(benchmark::State&, const Folder*),
         const Folder* folder) {
    benchmark::RegisterBenchmark(name.c_str(), run, folder)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
}

void addVideo(const std::string& name, void (*run)(benchmark::State&, const Folder*, Video),
              const Folder* folder, Video v) {
    benchmark::RegisterBenchmark(name.c_str(), run, folder, v)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fullFrame();
    const Folder memory("/dev/shm");
    const Folder disk(diskParent());
    for (const auto& [place, folder] : {std::pair{"Shm", &memory}, std::pair{"Disk", &disk}}) {
        const std::string at = place;
        add("BM_WriteCfitsio" + at, writeReference, folder);
        add("BM_WriteAstrelle" + at, writeAstrelle, folder);
        add("BM_ReadCfitsio" + at, readReference, folder);
        add("BM_ReadAstrelle" + at, readAstrelle, folder);
    }
    addVideo("BM_PlainWrite640x480x8", writePlain, &disk, kVga8);
    addVideo("BM_SerRecord640x480x8", recordSer, &disk, kVga8);
    addVideo("BM_PlainWrite1936x1096x16", writePlain, &disk, kFull16);
    addVideo("BM_SerRecord1936x1096x16", recordSer, &disk, kFull16);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    constexpr double kMemoryGoal = 0.5;
    constexpr double kDiskGoal = 1.0;
    constexpr double kVideoGoal = 1.0 / 0.9;  // throughput at least 0.9 of write()'s
    printRatio(reporter, "FITS write in memory", "BM_WriteAstrelleShm", "BM_WriteCfitsioShm",
               kMemoryGoal);
    printRatio(reporter, "FITS read in memory ", "BM_ReadAstrelleShm", "BM_ReadCfitsioShm",
               kMemoryGoal);
    printRatio(reporter, "FITS write on disk  ", "BM_WriteAstrelleDisk", "BM_WriteCfitsioDisk",
               kDiskGoal);
    printRatio(reporter, "FITS read on disk   ", "BM_ReadAstrelleDisk", "BM_ReadCfitsioDisk",
               kDiskGoal);
    printRatio(reporter, "SER 640x480 8-bit   ", "BM_SerRecord640x480x8", "BM_PlainWrite640x480x8",
               kVideoGoal);
    printRatio(reporter, "SER 1936x1096 16-bit", "BM_SerRecord1936x1096x16",
               "BM_PlainWrite1936x1096x16", kVideoGoal);
    benchmark::Shutdown();
    return 0;
}
