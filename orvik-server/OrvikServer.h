// The device server: accepts clients on the listening address, serves each on a thread
// of its own (at most maxClients at once), frames its requests by line and answers each
// with exactly one line (and an image payload where the protocol has one). Stops cleanly
// on SIGINT or SIGTERM.
//
// It frames its own lines instead of handing raw chunks to a TCPIP_Server delegate: a
// request may be split over segments or share one with others, the image must follow
// its reply line on the same socket, and the number of clients and the length of a line
// must be bounded. TCPIP_Server makes the listening socket.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orvik-server/CameraService.h"
#include "orvik-server/RequestHandler.h"
#include "orvik-server/ServerOptions.h"
#include "orvik-server/WheelService.h"

namespace orviksrv {

// Longest request line accepted, line feed not counted.
constexpr size_t kMaxRequestLine = 127;

class OrvikServer {
  public:
    explicit OrvikServer(const ServerOptions& options);
    ~OrvikServer();
    OrvikServer(const OrvikServer&) = delete;
    OrvikServer& operator=(const OrvikServer&) = delete;

    // Serves until SIGINT or SIGTERM: 0 after a clean stop, 1 when it cannot listen.
    int run();

  private:
    struct Session {
        int fd = -1;
        std::string peer;  // "address:port"
        std::thread thread;
        std::atomic<bool> done{false};
        std::atomic<bool> evicted{false};  // closed to make room; its thread is ending
        // When it last completed a request (or connected), steady clock.
        std::atomic<std::chrono::steady_clock::rep> lastRequest{0};
    };

    ServerOptions options_;
    CameraService camera_;
    WheelService wheel_;
    RequestHandler handler_;
    std::mutex sessionsMutex_;
    std::list<std::unique_ptr<Session>> sessions_;

    void acceptClient(int listener);
    void serveClient(Session* session);
    // One request: false when the client can no longer be served.
    bool answer(Session* session, const std::string& line, std::vector<unsigned char>* image);
    int reapFinished();  // joins ended sessions; returns how many still serve
    // When every place is taken: closes the client idle the longest if it has been idle
    // long enough, so that idle clients cannot lock a new one out. True when it did.
    bool evictIdlest();
    void stopAll();
};

}  // namespace orviksrv
