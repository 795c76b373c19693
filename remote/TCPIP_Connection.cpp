/*
 * Implements a client connection shared by counted holds. open() and close() take and give back
 * holds under a recursive timed lock; the first hold connects and the last one closes the socket.
 * A request takes its own hold, then takes the lock again and replaces a socket the server closed
 * while it was idle. It then sends the line and reads bytes one at a time up to the terminator.
 * Any failed step drops the socket so that the next open() reconnects. Offline, no socket is made:
 * sock_ is set to 0, and short sleeps take the place of network time.
 */
#include "remote/TCPIP_Connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int kMsPerSecond = 1000;
// Slept before each connect attempt after the first, so with three attempts the pauses add up to
// at most 600 ms.
constexpr auto kRetryPause = std::chrono::milliseconds(300);
// Offline mode sleeps for these instead of connecting and instead of exchanging a line.
constexpr auto kOfflineOpenPause = std::chrono::milliseconds(20);
constexpr auto kOfflineRequestPause = std::chrono::milliseconds(50);

// Name look-ups of all connections go one at a time (the classic resolver calls are
// not re-entrant everywhere).
std::mutex& lookupMutex() {
    // A function-local static is built once, even when the first calls come from several threads
    // at once.
    static std::mutex m;
    return m;
}

std::string makeLockName(const char* host, int port) {
    // For example, host "pi" and port 52311 give "tcpip-lock-pi-52311".
    return "tcpip-lock-" + std::string(host) + "-" + std::to_string(port);
}

// Resolves `host` to its first IPv4 address. False when there is none.
bool resolveIPv4(const char* host, uint16_t port, sockaddr_in* addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service is passed, so the port is not looked up; it is written into the copied address
    // below.
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool ok = false;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Takes the first entry that is IPv4 and large enough for a sockaddr_in, and ignores any
        // others.
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(addr, a->ai_addr, sizeof(sockaddr_in));
            addr->sin_port = htons(port);
            ok = true;
            break;
        }
    }
    freeaddrinfo(found);
    return ok;
}

bool setBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    // Only O_NONBLOCK changes; the descriptor's other status flags are written back as they were.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, wanted) == 0;
}

enum class ConnectResult { Connected, Interrupted, Failed };

// Connects with a bounded wait: non-blocking connect, then a poll of at most the
// connect time-out, then back to blocking.
ConnectResult connectBounded(int fd, const sockaddr_in& addr, int timeoutMs) {
    // Non-blocking, so that connect() returns EINPROGRESS at once instead of waiting for the
    // system's own, longer connect limit.
    if (!setBlocking(fd, false)) return ConnectResult::Failed;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    if (rc != 0) {
        if (errno == EINTR) return ConnectResult::Interrupted;
        if (errno != EINPROGRESS) return ConnectResult::Failed;
        pollfd p{fd, POLLOUT, 0};
        // POLLOUT fires when the connect has finished, whether it succeeded or failed; a result of
        // 0 means the time-out ran out.
        rc = ::poll(&p, 1, timeoutMs);
        if (rc < 0 && errno == EINTR) return ConnectResult::Interrupted;
        if (rc <= 0) return ConnectResult::Failed;
        int soError = 0;
        socklen_t len = sizeof(soError);
        // SO_ERROR holds the outcome of the finished connect; a refused connect, for example,
        // leaves it nonzero.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            return soError == EINTR ? ConnectResult::Interrupted : ConnectResult::Failed;
        }
    }
    // Switched back so that the later send() and recv() calls block.
    return setBlocking(fd, true) ? ConnectResult::Connected : ConnectResult::Failed;
}

}  // namespace

TCPIP_Connection::TCPIP_Connection(const char* host, int port, bool online)
    : host_(host != nullptr ? host : ""),
      port_(port),
      online_(online),
      lockName_(makeLockName(host_.c_str(), port)) {}

TCPIP_Connection::~TCPIP_Connection() {
    // Users give back their holds first; a socket still open here would otherwise leak.
    const int s = sock_.load();
    // The test s > 0 leaves alone the offline 0 and the negative codes of a failed connect.
    if (online_ && s > 0) ::close(s);
}

const char* TCPIP_Connection::errorString(int code) {
    switch (code) {
        case kErrError:
            return "TCPIP: error";
        case kErrUnknownProtocol:
            return "TCPIP: unknown protocol";
        case kErrHostLookup:
            return "TCPIP: hostbyname() failed";
        case kErrCreateSocket:
            return "TCPIP: creating socket failed";
        case kErrConnect:
            return "TCPIP: connecting to socket failed";
        case kErrWrite:
            return "TCPIP: writing to socket failed";
        case kErrRead:
            return "TCPIP: reading from socket failed";
        case kErrNoData:
            return "TCPIP: no data on socket";
        case kErrTimeout:
            return "TCPIP: timeout on socket";
        case kErrOpen:
            return "TCPIP: opening socket failed";
        case kErrLock:
            return "TCPIP: internal locking error";
        case kErrSelect:
            return "TCPIP: select() error";
        default:
            return nullptr;
    }
}

int TCPIP_Connection::createClientSocket(const char* host, uint16_t port, int connectTimeoutMs) {
    sockaddr_in addr{};
    bool haveProtocol = false;
    bool haveHost = false;
    {
        // Both look-ups run under the one process-wide mutex. When both fail, the protocol error
        // is the one reported.
        const std::lock_guard<std::mutex> guard(lookupMutex());
        haveHost = host != nullptr && resolveIPv4(host, port, &addr);
        haveProtocol = getprotobyname("tcp") != nullptr;
    }
    if (!haveProtocol) return -kErrUnknownProtocol;
    if (!haveHost) return -kErrHostLookup;

    // Only an interrupted connect is tried again. A refused or timed-out connect ends the loop
    // after its first try.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket() failure returns at once without a retry, and no descriptor is left open.
        if (fd < 0) return -kErrCreateSocket;
        const ConnectResult r = connectBounded(fd, addr, connectTimeoutMs);
        if (r == ConnectResult::Connected) return fd;
        ::close(fd);
        if (r != ConnectResult::Interrupted) break;
    }
    return -kErrConnect;
}

bool TCPIP_Connection::mylock(double seconds) {
    // For example, the default lock time-out of 7000 ms arrives here as 7.0 and takes the timed
    // branch.
    if (seconds < 0) {
        lock_.lock();
        return true;
    }
    if (seconds == 0) return lock_.try_lock();
    return lock_.try_lock_for(std::chrono::duration<double>(seconds));
}

void TCPIP_Connection::myunlock() {
    lock_.unlock();
}

int TCPIP_Connection::open(int seconds) {
    return openWithin(seconds);
}

int TCPIP_Connection::open() {
    return openWithin(lockSeconds());
}

int TCPIP_Connection::openWithin(double seconds) {
    // After shutdown() no new hold is given, even to a thread that already holds one.
    if (!up_and_running_.load()) return kErrError;
    if (!mylock(seconds)) return kErrLock;
    // held means another user already has a hold, so this open either reuses the socket or
    // restores a lost one.
    const bool held = count_.load() > 0;
    // A held connection whose socket was dropped connects anew for its next user.
    if (!held || sock_.load() < 0) {
        if (online_) {
            // A lost held link gets the shorter reconnect limit (3000 ms by default); a first hold
            // gets the full connect limit (9000 ms).
            const int timeoutMs = held ? reconnectTimeoutMs_.load() : connectTimeoutMs_.load();
            // On failure sock_ keeps the negative code, for example -1004, which connected() and
            // the test below read as "down".
            sock_.store(createClientSocket(host_.c_str(), static_cast<uint16_t>(port_), timeoutMs));
        } else {
            std::this_thread::sleep_for(kOfflineOpenPause);
            // 0 counts as an up socket in every sock_ >= 0 test, and it is never passed to
            // ::close().
            sock_.store(0);
        }
        if (sock_.load() >= 0) {
            connects_.fetch_add(1);
            // A successful connect ends the outage, so the next failure is kept again for
            // takeLoss().
            lossKept_.store(false);
            // linkRestored() runs with the lock held, and the recursive lock lets it re-enter
            // open(). The flag stops such a nested open from calling it a second time.
            if (held && !restoring_) {
                restoring_ = true;
                linkRestored();
                restoring_ = false;
            }
        } else if (held) {
            // Only a held link that cannot be restored counts as lost; a first open that fails
            // just returns 1009.
            keepLoss(kErrOpen);
        }
    }
    const bool connected = sock_.load() >= 0;
    // A hold is counted only when connected, so a failed open leaves count_ as it was and needs no
    // close().
    if (connected) count_.fetch_add(1);
    myunlock();
    return connected ? 0 : kErrOpen;
}

void TCPIP_Connection::close() {
    // Without the lock the count and the socket stay as they are: another thread is in
    // the middle of an exchange on them.
    if (!mylock(lockSeconds())) return;
    // The count_ > 0 test keeps an unmatched close() from driving the count negative. fetch_sub
    // returns the old value, so 1 means this was the last hold.
    if (count_.load() > 0 && count_.fetch_sub(1) == 1) {
        const int s = sock_.load();
        if (online_ && s > 0) ::close(s);
        sock_.store(-1);
    }
    myunlock();
}

void TCPIP_Connection::dropConnection() {
    if (!mylock(lockSeconds())) return;
    const int s = sock_.load();
    if (online_ && s >= 0) {
        ::shutdown(s, SHUT_RDWR);
        ::close(s);
        // The holds stay as they are; with count_ > 0 and sock_ < 0, the next openWithin()
        // reconnects. Offline, nothing changes.
        sock_.store(-1);
    }
    myunlock();
}

int TCPIP_Connection::reconnect() {
    // A link the server closed while nobody used it (a server that went away, or its idle
    // time-out) counts as down: finding out now is the point of the call.
    if (online_ && mylock(lockSeconds())) {
        // dropConnection() takes the lock again here, which the recursive lock allows.
        if (sock_.load() >= 0 && closedByPeer()) dropConnection();
        myunlock();
    }
    const int rc = open();
    // When nobody held the link, open() connects and close() gives back the only hold, which
    // closes the socket again. The call then only proves that a connect works.
    if (rc == 0) close();
    return rc;
}

void TCPIP_Connection::keepLoss(int code) {
    // exchange() lets only the first failure since the last connect through; lossKept_ is reset
    // only by a successful connect.
    if (!lossKept_.exchange(true)) loss_.store(code);
}

int TCPIP_Connection::takeLoss() {
    // Returns the kept code and clears it, so each outage is reported once.
    return loss_.exchange(0);
}

void TCPIP_Connection::setTiming(const Timing& timing) {
    // Each duration is stored as whole milliseconds in an int; timing() rebuilds the durations
    // from them.
    lockTimeoutMs_.store(static_cast<int>(timing.lock.count()));
    sockTimeoutMs_.store(static_cast<int>(timing.socket.count()));
    connectTimeoutMs_.store(static_cast<int>(timing.connect.count()));
    reconnectTimeoutMs_.store(static_cast<int>(timing.reconnect.count()));
    payloadWaitMs_.store(static_cast<int>(timing.payload.count()));
}

TCPIP_Connection::Timing TCPIP_Connection::timing() const {
    Timing t;
    t.lock = std::chrono::milliseconds(lockTimeoutMs_.load());
    t.socket = std::chrono::milliseconds(sockTimeoutMs_.load());
    t.connect = std::chrono::milliseconds(connectTimeoutMs_.load());
    t.reconnect = std::chrono::milliseconds(reconnectTimeoutMs_.load());
    t.payload = std::chrono::milliseconds(payloadWaitMs_.load());
    return t;
}

bool TCPIP_Connection::closedByPeer() const {
    const int s = sock_.load();
    // A socket that is readable while no request is pending has either reached end of stream,
    // failed, or received stray bytes.
    pollfd p{s, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    char c = 0;
    // MSG_PEEK leaves any byte in place. Only end of stream (n == 0) or a real error counts as
    // closed; waiting data returns false.
    const ssize_t n = ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

int TCPIP_Connection::waitReadable(int timeoutMs) const {
    pollfd p{sock_.load(), POLLIN, 0};
    int rc;
    do {
        // After an interrupt, the poll is restarted with the full time-out again.
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return kErrTimeout;
    if (rc < 0) return kErrSelect;
    return 0;
}

int TCPIP_Connection::request(const char* req, char* resp, int max) {
    return requestLine(req, resp, max, 0);
}

int TCPIP_Connection::requestLine(const char* req, char* resp, int max, int extraMs) {
    // open() gives its lock back before it returns, so the exchange takes the lock again. The hold
    // from open() is given back by the final close().
    int result = open();
    if (result != 0) return result;
    if (!mylock(lockSeconds())) {
        close();
        return kErrLock;
    }
    // Checked before sending, so that a request is not written onto a stream the server already
    // closed.
    if (online_ && closedByPeer()) {
        // The server closed this connection while it was idle: a new one, before the
        // request is lost on the old.
        dropConnection();
        // This open() finds a hold with no socket, so it reconnects with the reconnect limit and
        // may call linkRestored().
        result = open();
        if (result != 0) {
            myunlock();
            close();
            return result;
        }
        close();  // the hold taken just now; the first one stays for this request
    }
    if (online_) {
        const int s = sock_.load();
        const size_t len = req != nullptr ? std::strlen(req) : 0;
        size_t sent = 0;
        while (sent < len) {
            // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising
            // SIGPIPE.
            const ssize_t n = ::send(s, req + sent, len - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                result = kErrWrite;
                break;
            }
            sent += static_cast<size_t>(n);
        }
        // With no buffer, or max <= 0, the line is only sent and no reply is read.
        if (result == 0 && resp != nullptr && max > 0) {
            int stored = 0;
            // The first byte may take extraMs longer. For example, 5000 + 2000 gives 7000 ms, and
            // every later byte gets 5000 ms.
            int waitMs = sockTimeoutMs_.load() + extraMs;
            // Keeps one byte for the NUL: with max 8, at most 7 bytes are stored before reading
            // stops without a terminator.
            while (stored < max - 1) {
                result = waitReadable(waitMs);
                if (result != 0) break;
                waitMs = sockTimeoutMs_.load();
                char c = 0;
                const ssize_t n = ::recv(s, &c, 1, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    result = kErrRead;
                    break;
                }
                if (n == 0) {
                    result = kErrNoData;
                    break;
                }
                // The terminator is not stored: the reply "OK\n" leaves "OK" in resp.
                if (c == terminator_) break;
                resp[stored++] = c;
            }
            // A failed read still leaves resp terminated after whatever bytes did arrive.
            resp[stored] = '\0';
        }
        // Whatever of this exchange is still under way would be read as the answer to the
        // next request: this stream is done with.
        if (result != 0) {
            keepLoss(result);
            dropConnection();
        }
    } else {
        // Offline, nothing is sent or read; resp is left untouched and the result stays 0.
        std::this_thread::sleep_for(kOfflineRequestPause);
    }
    myunlock();
    close();
    return result;
}

int TCPIP_Connection::sendBytes(const void* bytes, uint64_t size) {
    if (!online_) return 0;
    const int s = sock_.load();
    if (s < 0) return kErrWrite;
    pollfd p{s, POLLOUT, 0};
    // A poll with zero wait: a socket that is not writable right now gives 1005 instead of
    // blocking.
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return kErrWrite;
    const ssize_t n = ::send(s, bytes, size, MSG_NOSIGNAL);
    // The whole size must go out in this one send(); a short send also returns 1005.
    if (n < 0 || static_cast<uint64_t>(n) < size) return kErrWrite;
    return 0;
}

void TCPIP_Connection::shutdown() {
    {
        const std::lock_guard<std::mutex> guard(stateMutex_);
        // The flag is set under stateMutex_, apart from lock_, so it does not wait for a running
        // exchange.
        up_and_running_.store(false);
    }
    if (!mylock(lockSeconds())) return;
    // The lock is given back before each close(), which takes it itself. If the lock cannot be
    // taken again, the remaining holds stay.
    while (count_.load() > 0) {
        myunlock();
        close();
        if (!mylock(lockSeconds())) return;
    }
    myunlock();
}
