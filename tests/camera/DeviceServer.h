// Runs the real orvik-server for one test on a free loopback port, with the simulated
// camera configured as asked, and stops it again.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace camtest {

class DeviceServer {
  public:
    // `cameras` becomes the server's KOLVI_SIM.
    explicit DeviceServer(const std::string& cameras);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // 0 when the server did not start listening.
    uint16_t port() const { return port_; }
    std::string log();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string log_;
    bool ended_ = false;
    std::thread reader_;

    void readOutput();
    bool waitForPort();
};

}  // namespace camtest
