// Image transfer through the protocol client against a plain socket that receives the
// same bytes from the same sender over loopback, in one run. The ratio of their
// throughputs is printed at the end (goal: at least 0.70).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "remote/Orvik.h"

namespace {

// 4144 x 2822 samples of two bytes: 23,388,736 bytes, the amount each iteration of either
// benchmark moves and the size of the sender's one frame.
constexpr size_t kFrameBytes = 4144ull * 2822ull * 2ull;  // a 16-bit full frame
// Both names must match the registered functions exactly, since the reporter finds the medians by
// function name.
constexpr const char* kOrvikName = "BM_OrvikImageTransfer";
constexpr const char* kPlainName = "BM_PlainSocket";
// The ratio printed at the end is compared with this: at or above it counts as met.
constexpr double kGoal = 0.70;

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a closed peer show up as
// a failed send rather than a signal. A zero or negative return ends the loop with false, whatever
// is left unsent.
bool sendAll(int fd, const void* data, size_t len) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Answers "KolviGetDataAfterExp N" with "0\n" and the frame, and "Raw" with the frame
// alone; one client at a time.
class FrameSender {
  public:
    // The frame holds a repeating byte pattern (i * 31 cut to a char) rather than zeros. The
    // listener binds loopback with port 0, so the kernel picks a free port, which getsockname then
    // reads back. A failed bind or listen is only reported, and the thread still starts.
    FrameSender() : frame_(kFrameBytes) {
        for (size_t i = 0; i < frame_.size(); ++i) frame_[i] = static_cast<char>(i * 31);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 4) != 0) {
            std::perror("bench_remote: cannot listen on loopback");
        }
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, so that run sees the listener and port already set.
        thread_ = std::thread(&FrameSender::run, this);
    }
    // The stop flag is set before the shutdown, so that the accept4 woken by the shutdown finds it
    // set and run ends. The join comes before the close, so the listener stays valid while the
    // thread may still use it.
    ~FrameSender() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

  private:
    std::vector<char> frame_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // Connections are taken one after another, and each is served until it ends. A failed accept
    // only goes round again and rechecks the stop flag.
    void run() {
        while (!stop_) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }
    // Requests are newline-terminated and may arrive split or several at once. Bytes gather in
    // pending, and each complete line is answered in order, while a partial line waits for more.
    // Any line that does not start with KolviGetDataAfterExp, "Raw" included, gets the bare frame.
    // Returns when the peer closes, recv fails or a send fails.
    void serve(int c) {
        std::string pending;
        char buf[256];
        for (;;) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                // rfind with position 0 is a prefix test: true only when the line starts with the
                // word.
                const bool framed = line.rfind("KolviGetDataAfterExp", 0) == 0;
                if ((framed && !sendAll(c, "0\n", 2)) || !sendAll(c, frame_.data(), frame_.size()))
                    return;
            }
        }
    }
};

// Created on first use by whichever benchmark runs first, shared by both so they read the same
// bytes from the same thread, and destroyed at exit.
FrameSender& sender() {
    static FrameSender s;
    return s;
}

// A single connection is kept for all iterations, and each iteration fetches one whole frame
// through the client into a buffer of the same size. Any non-zero result ends the run as an error.
void BM_OrvikImageTransfer(benchmark::State& state) {
    Orvik orvik("127.0.0.1", sender().port(), true);
    if (orvik.open() != 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::vector<char> image(kFrameBytes);
    for (auto _ : state) {
        if (orvik.getDataAfterExp(image.data(), image.size()) != 0) {
            state.SkipWithError("transfer failed");
            break;
        }
        // Keeps the received buffer counted as used, so the work done to fill it cannot be
        // dropped.
        benchmark::DoNotOptimize(image.data());
    }
    orvik.close();
    // Bytes over iterations gives the throughput column; with 23.4 MB a frame, 10 iterations is
    // 233,887,360 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

// The baseline: a raw TCP connection to the same sender, asking with "Raw" and reading exactly one
// frame, with no protocol framing or status line.
void BM_PlainSocket(benchmark::State& state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(sender().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("cannot connect");
        ::close(fd);
        return;
    }
    std::vector<char> image(kFrameBytes);
    for (auto _ : state) {
        // The result is not checked here; a failed request shows up below as a short read.
        sendAll(fd, "Raw\n", 4);
        size_t got = 0;
        // TCP hands the frame over in pieces, so recv is repeated until the whole frame is in or
        // the connection ends.
        while (got < image.size()) {
            const ssize_t n = ::recv(fd, image.data() + got, image.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != image.size()) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(image.data());
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

// Alternate the two so that slow spells of the machine hit both alike.
BENCHMARK(BM_PlainSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
// Wall time, because most of an iteration is spent waiting on the socket and the sender thread
// rather than on this thread's CPU.
BENCHMARK(BM_OrvikImageTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// Keeps the console output and remembers the median time of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // The console output is passed on unchanged. With repetitions the library adds aggregate rows,
    // and only the one named median is kept, in the benchmark's display unit (milliseconds here).
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.aggregate_name == "median")
                medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
    }
    // The ratio of times is plain over protocol, which equals the ratio of throughputs. For
    // example, plain 20 ms and protocol 25 ms give 0.80, which is met. Nothing is printed when
    // either median is absent, such as after a filter or an error run, or when the protocol time
    // is not positive.
    void printRatio() const {
        const auto o = medians_.find(kOrvikName);
        const auto p = medians_.find(kPlainName);
        if (o == medians_.end() || p == medians_.end() || o->second <= 0) return;
        const double ratio = p->second / o->second;  // throughput ratio = inverse time ratio
        std::printf("\nimage transfer throughput / plain socket = %.2f (goal >= %.2f): %s\n", ratio,
                    kGoal, ratio >= kGoal ? "met" : "NOT met");
    }

  private:
    // Median time of each benchmark, keyed by function name.
    std::map<std::string, double> medians_;
};

}  // namespace

// A custom reporter replaces the default console one, so the ratio can be printed after all runs
// finish. Unknown arguments end the program with 1 before anything runs.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio();
    benchmark::Shutdown();
    return 0;
}
