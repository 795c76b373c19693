// A small TCP server of the same family as TCPIP_Connection: it listens on a port,
// accepts clients on a background thread and hands every chunk of text a client sends
// to a delegate, sending back the text the delegate returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Receives the text of each client chunk. Called from several threads at once: the
// delegate guards its own state.
class TCPIP_ServerDelegate {
  public:
    virtual ~TCPIP_ServerDelegate() = default;
    // `text` is the NUL-terminated chunk, `from` the client's address "%u.%u.%u.%u",
    // `socket` the client's socket. Return the reply to send; an empty reply closes the
    // client; std::nullopt ends the handler without closing (the delegate keeps the
    // socket and closes it itself).
    virtual std::optional<std::string> tcpip_handler(const char* text, const char* from,
                                                     int socket) = 0;
};

class TCPIP_Server {
  public:
    static constexpr int kErrStart = 1012;     // starting the server failed
    static constexpr int kErrHostname = 1013;  // gethostname() failed
    static constexpr int kErrBind = 1014;      // bind() failed
    static constexpr int kErrListen = 1015;    // listen() failed
    static constexpr int kBacklog = 128;
    static constexpr int kChunkSize = 512;  // receive buffer of one client chunk
    // The address listened on unless told otherwise: the delegate's protocol has no
    // authentication, so only this computer can reach it by default.
    static constexpr const char* kLoopback = "127.0.0.1";

    // Does not listen yet; `delegate` is not owned and must outlive the server.
    TCPIP_Server(uint16_t port, TCPIP_ServerDelegate* delegate,
                 const char* listenAddress = kLoopback);
    ~TCPIP_Server();  // stops, closes the listening socket and waits for the handlers
    TCPIP_Server(const TCPIP_Server&) = delete;
    TCPIP_Server& operator=(const TCPIP_Server&) = delete;

    // 1012..1015 (texts "TCPIP: ..."), else the text of TCPIP_Connection::errorString.
    static const char* errorString(int code);

    // A listening socket (>= 0) on `address` (dotted IPv4) at `port`, or -1001, -1002,
    // -1003, -1013, -1014, -1015.
    static int createServerSocket(uint16_t port, const char* address = kLoopback);

    int start();  // listens and runs the accept loop on its own thread; 1012 on failure
    int stop();   // ends the accept loop and the client handlers

    float throttle() const { return throttle_.load(); }
    void setThrottle(float seconds) { throttle_.store(seconds); }
    uint16_t port() const { return port_; }
    // The port actually listened on (differs from port() when that was 0).
    uint16_t boundPort() const { return boundPort_.load(); }
    int sock() const { return sock_.load(); }

  private:
    uint16_t port_;
    TCPIP_ServerDelegate* delegate_;
    const std::string listenAddress_;
    std::atomic<int> sock_{-1};
    std::atomic<bool> shutdown_{false};
    std::atomic<float> throttle_{0.0f};
    std::atomic<uint16_t> boundPort_{0};
    std::thread acceptThread_;
    std::mutex clientsMutex_;  // guards the client list and the handler count
    std::condition_variable handlersDone_;
    std::vector<int> clientSockets_;  // sockets of running handlers
    int activeHandlers_ = 0;

    void run_server();
    void handleClient(int client, const std::string& from);
    void forgetClient(int client);
    void closeListeningSocket();
};
