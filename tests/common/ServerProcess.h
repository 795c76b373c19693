// Runs the real orvik-server on a free loopback port for a test, with the simulated
// camera (and the simulated wheels when their library exists), collects its log and
// stops it with SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ServerProcess {
  public:
    struct Setup {
        std::string camera = "camera width=640 height=480 bits=12 name=\"Test Cam\"";
        std::string wheels = "slots=5 move_ms=50 slot_ms=10 calibrate_ms=100";
        std::vector<std::string> arguments;  // extra command-line arguments
    };

    explicit ServerProcess(const Setup& setup);
    ~ServerProcess();  // SIGKILL when still running
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // True when the server said where it listens; port() is then valid.
    bool started() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    static bool haveWheels();

    // Waits (bounded) until the log holds `text`.
    bool waitForLog(const std::string& text, std::chrono::seconds patience = kPatience);
    std::string log();
    // SIGTERM, then the exit status (-1 when it did not end in time or was killed).
    int terminate();

    static constexpr std::chrono::seconds kPatience{20};

  private:
    pid_t pid_ = -1;
    int logFd_ = -1;
    uint16_t port_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::string log_;
    bool logEnded_ = false;
    std::thread reader_;

    void readLog();
};

// Runs orvik-server with `arguments` to its end: exit status and everything it wrote.
int runServerToEnd(const std::vector<std::string>& arguments, std::string* output);
