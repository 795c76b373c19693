// A scripted line server on loopback for the client tests: every request line the
// client sends is handed to a script, whose answer decides what goes back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeReply {
    std::string bytes;   // sent as they are (reply line and any payload)
    bool close = false;  // close the client's connection after sending
};

class FakeServer {
  public:
    using Script = std::function<FakeReply(const std::string& line)>;

    explicit FakeServer(Script script);  // listens on 127.0.0.1, ephemeral port
    ~FakeServer();                       // stops the thread, closes every socket
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    std::vector<std::string> lines() const;  // every request line received, in order

  private:
    Script script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex linesMutex_;
    std::vector<std::string> lines_;
    std::thread thread_;

    void run();
};

// A port on loopback on which nobody listens (bound once, then released).
uint16_t unusedLoopbackPort();
