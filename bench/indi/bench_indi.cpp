// From the end of an exposure to its FITS at an INDI client: our camera driver against
// INDI's reference CCD simulator, both 1280 x 1024 at 16 bits, on one indiserver.
//
// Each iteration asks for a 1.2 s exposure (longer than the reference driver's 1 s poll) and times
// from the exposure's nominal end (request + exposure time) to the arrival of the FITS at the
// client. The client sits on the same machine and reaches indiserver through its local socket,
// where the image is handed over in shared memory: over TCP, indiserver's base64 encoding and
// the client's decoding of the 3.5 MB of text take about 30 ms, the same for both drivers and
// varying by +-10 ms from frame to frame, which would hide the drivers' own few milliseconds.
#include <benchmark/benchmark.h>
#include <libindi/baseclient.h>
#include <libindi/basedevice.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOurs = "Kolvi CCD";
constexpr const char* kReference = "CCD Simulator";
constexpr double kExposure = 1.2;
constexpr auto kWait = std::chrono::seconds(10);
constexpr int kTries = 3;
// One exposure a repetition and the median of many: a frame now and then is held up by the
// rest of the machine, and the median leaves those out.
constexpr int kIterations = 1;
constexpr int kRepetitions = 25;

class ImageClient : public INDI::BaseClient {
  public:
    // Waits for the next image of `device`; its arrival time, or nothing.
    bool waitImage(const std::string& device, Clock::time_point* arrived) {
        std::unique_lock<std::mutex> guard(lock_);
        const bool got = changed_.wait_for(guard, kWait, [&] { return imageFrom_ == device; });
        if (got) *arrived = arrivedAt_;
        imageFrom_.clear();
        return got;
    }

    bool waitConnected(const std::string& device) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kWait, [&] { return connected_.count(device) > 0; });
    }

    bool waitProperty(const std::string& device, const std::string& property) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kWait,
                                 [&] { return known_.count(device + "." + property) > 0; });
    }

  protected:
    void newProperty(INDI::Property property) override { record(property); }
    void updateProperty(INDI::Property property) override { record(property); }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::string imageFrom_;
    Clock::time_point arrivedAt_;
    std::set<std::string> connected_;
    std::set<std::string> known_;

    void record(const INDI::Property& property) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> guard(lock_);
        const std::string device = property.getDeviceName();
        known_.insert(device + "." + property.getName());
        if (property.getType() == INDI_BLOB) {
            for (const auto& b : *property.getBLOB()) {
                if (b.getBlobLen() > 0) {
                    imageFrom_ = device;
                    arrivedAt_ = now;
                }
            }
        } else if (property.getType() == INDI_SWITCH &&
                   std::strcmp(property.getName(), "CONNECTION") == 0) {
            ISwitch* on = IUFindSwitch(property.getSwitch(), "CONNECT");
            if (on != nullptr && on->s == ISS_ON && property.getState() == IPS_OK) {
                connected_.insert(device);
            }
        }
        changed_.notify_all();
    }
};

int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(fd);
    if (!bound) return 0;  // indiserver then fails to listen, and the benchmark says so
    return ntohs(address.sin_port);
}

std::string binFolder() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string exe(path, n > 0 ? static_cast<size_t>(n) : 0);
    return exe.substr(0, exe.rfind('/'));
}

// indiserver with both camera drivers, its own HOME, killed at the end of the run.
class Server {
  public:
    Server() : port_(freePort()) {
        char home[] = "/tmp/bench-indi-XXXXXX";
        home_ = mkdtemp(home);
        const std::string ours = binFolder() + "/indi_kolvi_ccd";
        pid_ = fork();
        if (pid_ == 0) {
            setenv("HOME", home_.c_str(), 1);
            // Without a cooler the sensor temperature stays put, and so does the simulated sky the
            // SDK keeps between frames: the figure is the driver's, not the cooling model's.
            setenv("KOLVI_SIM", "camera size=1280x1024 cooler=0", 1);
            const std::string port = std::to_string(port_);
            std::freopen("/dev/null", "w", stderr);
            // Its own local socket: the default one is shared by every server on the machine.
            const std::string local = home_ + "/indiserver";
            execlp("indiserver", "indiserver", "-p", port.c_str(), "-u", local.c_str(),
                   ours.c_str(), "indi_simulator_ccd", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::system(("rm -rf '" + home_ + "'").c_str());
    }
    int port() const { return port_; }
    std::string localSocket() const { return home_ + "/indiserver"; }

  private:
    int port_;
    pid_t pid_ = -1;
    std::string home_;
};

struct Setup {
    Server server;
    ImageClient client;
    bool ready = false;

    Setup() {
        client.setServer(("localhost:" + server.localSocket()).c_str(), server.port());
        for (int i = 0; i < 100 && !client.connectServer(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (const char* device : {kOurs, kReference}) {
            if (!client.waitProperty(device, "CONNECTION")) return;
            client.connectDevice(device);
            if (!client.waitConnected(device) || !client.waitProperty(device, "CCD_EXPOSURE")) {
                return;
            }
            client.setBLOBMode(B_ALSO, device, nullptr);
            client.enableDirectBlobAccess(device, nullptr);
            // One untimed exposure each: the first frame of a camera costs extra (our
            // simulated SDK builds its sky then).
            client.sendNewNumber(device, "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", kExposure);
            Clock::time_point arrived;
            if (!client.waitImage(device, &arrived)) return;
        }
        ready = true;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void exposureToClient(benchmark::State& state, const char* device) {
    Setup& s = setup();
    if (!s.ready) {
        state.SkipWithError("indiserver with the two cameras did not come up");
        return;
    }
    int lost = 0;
    for (auto _ : state) {
        // Now and then an image never reaches the client (seen with the reference driver as
        // with ours): that exposure is counted as lost and taken again.
        bool got = false;
        for (int attempt = 0; attempt < kTries && !got; ++attempt) {
            const auto start = Clock::now();
            s.client.sendNewNumber(device, "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", kExposure);
            Clock::time_point arrived;
            got = s.client.waitImage(device, &arrived);
            if (!got) {
                ++lost;
                continue;
            }
            const double seconds =
                std::chrono::duration<double>(arrived - start).count() - kExposure;
            state.SetIterationTime(std::max(seconds, 1e-6));
        }
        if (!got) {
            state.SkipWithError("no image");
            return;
        }
    }
    state.counters["lost"] = lost;
}

void BM_KolviExposureToClient(benchmark::State& state) {
    exposureToClient(state, kOurs);
}
void BM_SimulatorExposureToClient(benchmark::State& state) {
    exposureToClient(state, kReference);
}

BENCHMARK(BM_KolviExposureToClient)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimulatorExposureToClient)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
