// Writing and reading a full-frame 16-bit image (4144 x 2822) with our FITS code and with
// cfitsio, in the same folder and the same run; prints our time over cfitsio's.
//
// The folder is $ASTRELLE_BENCH_DIR when set, else a fresh one under $TMPDIR or /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fitsio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fits/FITS.h"
#include "fits/FITSRead.h"

namespace {

constexpr uint32_t kWidth = 4144;
constexpr uint32_t kHeight = 2822;
constexpr int kRepetitions = 5;

struct Setup {
    std::string dir;
    bool ownDir = false;
    std::vector<uint16_t> image;

    Setup() : image(static_cast<size_t>(kWidth) * kHeight) {
        // A sky-like frame: a pedestal, a gradient and noise-like low bits.
        uint32_t state = 12345;
        for (size_t i = 0; i < image.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            image[i] = static_cast<uint16_t>(1000 + (i % kWidth) / 8 + (state >> 24));
        }
        const char* given = std::getenv("ASTRELLE_BENCH_DIR");
        if (given != nullptr && *given != '\0') {
            dir = given;
            return;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench-fits-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = templ;
        ownDir = true;
    }
    ~Setup() {
        if (!ownDir) return;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
};

Setup* theSetup = nullptr;

Setup& setup() {
    return *theSetup;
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
    fits->writeData(setup().image.data());
    return fits->close(0) == 0;
}

bool writeCfitsio(const std::string& path) {
    fitsfile* f = nullptr;
    int status = 0;
    long axes[2] = {kWidth, kHeight};
    const std::string create = "!" + path;  // replace an existing file
    fits_create_file(&f, create.c_str(), &status);
    fits_create_img(f, USHORT_IMG, 2, axes, &status);
    fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(setup().image.size()), setup().image.data(),
                   &status);
    fits_close_file(f, &status);
    return status == 0;
}

void BM_WriteAstrelle(benchmark::State& state) {
    const Silence quiet(stderr);
    for (auto _ : state) {
        if (!writeOurs(setup().dir, "ours.fits")) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * int64_t{2} * kWidth * kHeight);
}

void BM_WriteCfitsio(benchmark::State& state) {
    const std::string path = setup().path("cfitsio.fits");
    for (auto _ : state) {
        if (!writeCfitsio(path)) state.SkipWithError("cfitsio write failed");
    }
    state.SetBytesProcessed(state.iterations() * int64_t{2} * kWidth * kHeight);
}

void BM_ReadAstrelle(benchmark::State& state) {
    const std::string path = setup().path("read.fits");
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
    state.SetBytesProcessed(state.iterations() * int64_t{2} * kWidth * kHeight);
}

void BM_ReadCfitsio(benchmark::State& state) {
    const std::string path = setup().path("read.fits");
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
    state.SetBytesProcessed(state.iterations() * int64_t{2} * kWidth * kHeight);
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

void printRatio(const RatioReporter& r, const char* what, const char* ours, const char* ref) {
    const auto a = r.median.find(ours);
    const auto b = r.median.find(ref);
    if (a == r.median.end() || b == r.median.end() || b->second <= 0) {
        std::printf("%s ratio: not measured\n", what);
        return;
    }
    const double ratio = a->second / b->second;
    std::printf("%s ratio (Astrelle / cfitsio, median): %.3f %s\n", what, ratio,
                ratio <= 1.0 ? "(goal <= 1.0 met)" : "(goal <= 1.0 NOT met)");
}

}  // namespace

BENCHMARK(BM_WriteCfitsio)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteAstrelle)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadCfitsio)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadAstrelle)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    theSetup = new Setup;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    printRatio(reporter, "write", "BM_WriteAstrelle", "BM_WriteCfitsio");
    printRatio(reporter, "read ", "BM_ReadAstrelle", "BM_ReadCfitsio");
    benchmark::Shutdown();
    delete theSetup;
    return 0;
}
