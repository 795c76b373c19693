/*
 * Runs a listening TCP server. start() makes a socket bound to the listen address and runs
 * run_server() on a thread, which accepts clients and starts a detached handleClient() thread for
 * each. Each handler hands every received chunk to the delegate and sends back its reply. On
 * leaving, it removes its socket from clientSockets_ and lowers activeHandlers_ under
 * clientsMutex_. stop() sets shutdown_ and wakes the blocked accept by connecting to its own port;
 * the destructor shuts down every client socket and waits on handlersDone_ until no handler is
 * left.
 */
#include "remote/TCPIP_Server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "remote/TCPIP_Connection.h"

namespace {

constexpr size_t kHostNameSize = 256;
constexpr size_t kAddressTextSize = 16;  // "255.255.255.255" and its NUL
// Sent by stop() on its wake-up connection; sizeof - 1 leaves out the NUL.
constexpr char kWakeText[] = "shutdown\n";
// stop() cannot connect to this address, so it connects to the loopback address instead.
constexpr const char* kAnyAddress = "0.0.0.0";

// The same look-up lock discipline as the client: one name look-up at a time.
std::mutex& serverLookupMutex() {
    static std::mutex m;
    return m;
}

std::string addressText(const sockaddr_in& addr) {
    const uint32_t a = ntohl(addr.sin_addr.s_addr);
    char text[kAddressTextSize];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (a >> 24) & 0xFFu, (a >> 16) & 0xFFu,
                  (a >> 8) & 0xFFu, a & 0xFFu);
    return text;
}

bool sendAll(int fd, const char* data, size_t len) {
    size_t sent = 0;
    while (sent < len) {
        // Loops over partial sends. A 0 or a real error ends it with false; an interrupt retries.
        const ssize_t n = ::send(fd, data + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

TCPIP_Server::TCPIP_Server(uint16_t port, TCPIP_ServerDelegate* delegate, const char* listenAddress)
    : port_(port),
      delegate_(delegate),
      listenAddress_(listenAddress != nullptr ? listenAddress : kLoopback) {}

TCPIP_Server::~TCPIP_Server() {
    shutdown_.store(true);
    // Joins the accept thread before the client list is walked, so no new handler can be added
    // while the destructor waits.
    closeListeningSocket();
    std::unique_lock<std::mutex> guard(clientsMutex_);
    // Wake the handlers blocked in a receive; each closes its own socket.
    for (const int c : clientSockets_) ::shutdown(c, SHUT_RDWR);
    // The wait releases clientsMutex_, so the handlers' forgetClient() calls can lower the count
    // and notify.
    handlersDone_.wait(guard, [this] { return activeHandlers_ == 0; });
}

const char* TCPIP_Server::errorString(int code) {
    switch (code) {
        case kErrStart:
            return "TCPIP: starting server failed";
        case kErrHostname:
            return "TCPIP: gethostname() failed";
        case kErrBind:
            return "TCPIP: bind() failed";
        case kErrListen:
            return "TCPIP: listen() failed";
        default:
            return TCPIP_Connection::errorString(code);
    }
}

int TCPIP_Server::createServerSocket(uint16_t port, const char* address) {
    {
        const std::lock_guard<std::mutex> guard(serverLookupMutex());
        char hostName[kHostNameSize] = {};
        // The host name is looked up only as a check and then freed; the socket binds to
        // `address`, not to this name.
        if (gethostname(hostName, sizeof hostName - 1) != 0) return -kErrHostname;
        if (getprotobyname("tcp") == nullptr) return -TCPIP_Connection::kErrUnknownProtocol;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (getaddrinfo(hostName, nullptr, &hints, &found) != 0) {
            return -TCPIP_Connection::kErrHostLookup;
        }
        freeaddrinfo(found);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -TCPIP_Connection::kErrCreateSocket;
    const int on = 1;
    // Lets a restarted server bind the port again while old connections on it are still closing.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const char* where = address != nullptr ? address : kLoopback;
    // An address that is not dotted IPv4 is also reported as -1014.
    if (inet_pton(AF_INET, where, &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        std::fprintf(stderr, "%s: bind() failed, errno=%d\n", "+[TCPIP_Server createServerSocket:]",
                     err);
        return -kErrBind;
    }
    if (::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return -kErrListen;
    }
    return fd;
}

int TCPIP_Server::start() {
    // The old loop is stopped and joined before a new socket and thread replace it.
    if (acceptThread_.joinable()) {
        // A second start: the previous loop was stopped; its socket is replaced.
        closeListeningSocket();
    }
    shutdown_.store(false);
    const int fd = createServerSocket(port_, listenAddress_.c_str());
    // On failure sock_ holds the negative code, and no thread is started.
    sock_.store(fd);
    if (fd < 0) return kErrStart;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        // With port 0 the system picks the port, and this records the one actually used.
        boundPort_.store(ntohs(bound.sin_port));
    }
    acceptThread_ = std::thread(&TCPIP_Server::run_server, this);
    return 0;
}

int TCPIP_Server::stop() {
    shutdown_.store(true);
    // Connecting to our own port wakes the accept loop so that it sees the flag.
    const std::string wakeHost = listenAddress_ == kAnyAddress ? kLoopback : listenAddress_;
    // The port actually bound is preferred, which matters when port_ was 0.
    TCPIP_Connection wake(wakeHost.c_str(), boundPort_.load() != 0 ? boundPort_.load() : port_,
                          true);
    int rc = wake.open();
    if (rc == 0) {
        rc = wake.sendBytes(kWakeText, sizeof kWakeText - 1);
        wake.close();
    }
    // stop() does not join the accept thread. It returns 0 or the wake connection's code from
    // open() or sendBytes().
    return rc;
}

void TCPIP_Server::closeListeningSocket() {
    // exchange() leaves the descriptor to only one caller, even when the destructor and start()
    // both get here.
    const int fd = sock_.exchange(-1);
    // shutdown() wakes an accept blocked on this socket; then the loop can be joined.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    // Closed only after the join, so the accept loop never waits on a descriptor that has been
    // closed.
    if (fd >= 0) ::close(fd);
}

void TCPIP_Server::run_server() {
    const int listener = sock_.load();
    while (!shutdown_.load()) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int client =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (client < 0) {
            // EBADF or EINVAL means the listener is closed or shut down; other accept failures
            // keep the loop going.
            if (shutdown_.load() || errno == EBADF || errno == EINVAL) return;
            continue;
        }
        if (shutdown_.load()) {
            ::close(client);  // the wake-up connection of stop()
            return;
        }
        {
            const std::lock_guard<std::mutex> guard(clientsMutex_);
            // Registered before the thread starts, so the destructor either shuts this socket down
            // or waits for its handler.
            clientSockets_.push_back(client);
            ++activeHandlers_;
        }
        // std::thread copies its arguments, so the address text outlives this loop step.
        std::thread(&TCPIP_Server::handleClient, this, client, addressText(peer)).detach();
        if (shutdown_.load()) return;
        const float pause = throttle_.load();
        // An optional pause in seconds between accepts, taken from setThrottle().
        if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<float>(pause));
    }
}

void TCPIP_Server::forgetClient(int client) {
    const std::lock_guard<std::mutex> guard(clientsMutex_);
    clientSockets_.erase(std::remove(clientSockets_.begin(), clientSockets_.end(), client),
                         clientSockets_.end());
    --activeHandlers_;
    // Wakes the destructor, which checks whether this was the last handler.
    handlersDone_.notify_all();
}

void TCPIP_Server::handleClient(int client, const std::string& from) {
    char chunk[kChunkSize];
    bool keepSocket = false;
    for (;;) {
        ssize_t n;
        do {
            // One byte is kept for the NUL. A chunk is whatever recv() returned, so it may hold
            // part of a line or several lines.
            n = ::recv(client, chunk, sizeof chunk - 1, 0);
        } while (n < 0 && errno == EINTR);
        // Zero bytes means the client closed its end; any shutdown also ends the handler.
        if (shutdown_.load() || n <= 0) break;
        chunk[n] = '\0';
        const std::optional<std::string> reply =
            delegate_ != nullptr ? delegate_->tcpip_handler(chunk, from.c_str(), client)
                                 : std::optional<std::string>(std::string());
        if (!reply.has_value()) {
            // The delegate now owns the socket, so the handler leaves without closing it but still
            // takes it off the list.
            keepSocket = true;
            break;
        }
        // An empty reply, or a reply that cannot be sent in full, ends the handler and closes the
        // client.
        if (reply->empty() || !sendAll(client, reply->data(), reply->size())) break;
    }
    if (!keepSocket) ::close(client);
    forgetClient(client);
}
