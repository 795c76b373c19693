// A scripted line server on loopback for the client tests: every request line the
// client sends is handed to a script, whose answer decides what goes back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "remote/TCPIP_Connection.h"

struct FakeReply {
    FakeReply(std::string bytes_, bool close_, std::chrono::milliseconds pause_ = {},
              std::string later_ = {})
        : bytes(std::move(bytes_)), close(close_), pause(pause_), later(std::move(later_)) {}

    std::string bytes;   // sent as they are (reply line and any payload)
    bool close = false;  // close the client's connection after sending
    // Sent after a pause, like a server that answers late; the server does nothing else
    // meanwhile.
    std::chrono::milliseconds pause{0};
    std::string later;
};

class FakeServer {
  public:
    using Script = std::function<FakeReply(const std::string& line)>;

    // Listens on 127.0.0.1, on `port` (0: an ephemeral one), e.g. the port of a server
    // that went away, to play its restart.
    explicit FakeServer(Script script, uint16_t port = 0);
    ~FakeServer();  // stops the thread, closes every socket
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

    struct Outgoing;
    struct Client;

    void run();
    // Reads from one client and queues the script's answers to its complete lines.
    void receive(int fd, std::map<int, Client>& clients);
};

// A port on loopback on which nobody listens (bound once, then released).
uint16_t unusedLoopbackPort();

// Waits of a client short enough for tests against this server, and a pause after which
// a FakeReply's `later` bytes come well past them.
TCPIP_Connection::Timing shortWaits();
constexpr std::chrono::milliseconds kLateReply{400};
