/*
 * Runs the accept loop on the calling thread and one serving thread per client. run() polls the
 * listening socket and a signal descriptor; acceptClient() makes a Session, adds it to sessions_
 * under sessionsMutex_ and starts serveClient(). That thread frames lines, answers each through
 * the shared RequestHandler and sets done when it ends. reapFinished() and evictIdlest(), called
 * from the accept loop, join ended sessions and free a place when all are taken, while stopAll()
 * takes the whole list, wakes every thread and joins it.
 */
#include "orvik-server/OrvikServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "devices/KolviCamera2.h"
#include "orvik-server/LineFramer.h"
#include "orvik-server/ServerLog.h"
#include "orvik-server/ServerStatus.h"
#include "remote/TCPIP_Server.h"

namespace orviksrv {

namespace {

// Poll timeout of the accept loop, so ended sessions are joined and closed within about half a
// second even when no client connects.
constexpr int kReapIntervalMs = 500;
// Bytes read per recv(); LineFramer joins lines across reads, so a chunk need not hold a whole
// line.
constexpr size_t kReceiveChunk = 4096;
// A client whose computer vanished (no FIN, no RST) is noticed after about two minutes
// of silence, so that its place among the clients becomes free again.
constexpr int kKeepAliveIdleS = 60;
// With these values a silent peer is dropped after 60 s idle plus 6 unanswered probes 10 s apart,
// 120 s in all.
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveProbes = 6;

// When every place is taken, a client idle for this long (or for a quarter of the idle
// time-out when that is shorter) gives its place to a new one. Astrelle asks every second
// while it runs.
constexpr std::chrono::seconds kEvictAfter{5};
constexpr int kEvictFraction = 4;

// A client that stops reading its replies fails the send after this long instead of
// keeping its thread and its place forever.
void limitSendTime(int fd, double seconds) {
    // Splits fractional seconds into the timeval: 2.75 gives tv_sec 2 and tv_usec 750000. A send
    // blocked that long with nothing sent fails with an error, so sendAll() returns false.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Default stream formatting, so 60 prints as "60" and 0.05 as "0.05", without trailing zeros.
std::string secondsText(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

void enableKeepAlive(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

bool sendAll(int fd, const void* data, size_t len, int flags = 0) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t sent = 0;
    // Loops because send() may take only part of the buffer. An interrupted call is retried, while
    // an error or a zero result gives up with false. MSG_NOSIGNAL turns a closed peer into EPIPE
    // instead of SIGPIPE.
    while (sent < len) {
        const ssize_t n = ::send(fd, p + sent, len - sent, MSG_NOSIGNAL | flags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string peerText(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// A signal descriptor for SIGINT and SIGTERM, which are blocked for every thread made
// afterwards, so that only the accept loop sees them.
int makeSignalFd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Threads inherit the signal mask, so this must run before any client thread starts; run()
    // calls it before it accepts anyone.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    return signalfd(-1, &set, SFD_CLOEXEC);
}

std::string failureText(int status) {
    const char* own = statusText(status);
    // When statusText() has no text for the status, the number itself is shown instead.
    return *own != '\0' ? std::string(own) : "device status " + std::to_string(status);
}

}  // namespace

OrvikServer::OrvikServer(const ServerOptions& options)
    : options_(options), handler_(camera_, wheel_) {}

OrvikServer::~OrvikServer() {
    stopAll();
}

int OrvikServer::run() {
    ::signal(SIGPIPE, SIG_IGN);  // every send says MSG_NOSIGNAL; this covers the rest
    // Made before the listener and any client thread, so every later thread inherits the blocked
    // mask.
    const int sigfd = makeSignalFd();
    if (sigfd < 0) {
        logLine(std::string("cannot watch for signals: ") + std::strerror(errno));
        return 1;
    }
    const int listener = TCPIP_Server::createServerSocket(options_.port, options_.listen.c_str());
    if (listener < 0) {
        // A negative result carries the error code, negated here for errorString(); errno adds the
        // system's reason.
        const char* why = TCPIP_Server::errorString(-listener);
        logLine("cannot listen on " + options_.listen + ":" + std::to_string(options_.port) + ": " +
                (why != nullptr ? why : "error") + " (" + std::strerror(errno) + ")");
        ::close(sigfd);
        return 1;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Asks for the bound address, so the log shows the real port when port 0 let the kernel choose
    // one.
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    logLine("listening on " + peerText(bound) + ", camera SDK " + KolviGetSDKVersion() +
            ", at most " + std::to_string(options_.maxClients) +
            " clients, idle ones closed after " + secondsText(options_.idleTimeoutS) + " s");
    if (!isLoopback(options_.listen)) {
        logLine("WARNING: listening on " + options_.listen +
                ": the protocol has no authentication; anyone who can reach this address "
                "controls the camera and the filter wheel");
    }

    int stopSignal = 0;
    while (stopSignal == 0) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {sigfd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, kReapIntervalMs);
        if (ready < 0 && errno != EINTR) {
            logLine(std::string("waiting for clients failed: ") + std::strerror(errno));
            break;
        }
        // A signal wins over a waiting client: the loop ends without accepting. A short read
        // leaves stopSignal at 0, so the loop simply waits again.
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                stopSignal = static_cast<int>(info.ssi_signo);
            }
            continue;
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) acceptClient(listener);
        reapFinished();
    }
    // The listener closes first so no new session appears, then stopAll() joins every client
    // thread, and only then is the signal descriptor released.
    logLine("stopping" + (stopSignal != 0 ? " on signal " + std::to_string(stopSignal) : ""));
    ::close(listener);
    stopAll();
    ::close(sigfd);
    logLine("stopped");
    // A poll failure leaves the loop with stopSignal 0, so it returns 1 like a failure to listen.
    return stopSignal != 0 ? 0 : 1;
}

void OrvikServer::acceptClient(int listener) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        // These errors mean a client vanished or the wait was interrupted, not a broken listener,
        // so they are not logged.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
            logLine(std::string("accepting a client failed: ") + std::strerror(errno));
        }
        return;
    }
    const std::string who = peerText(peer);
    // Reaping first lets sessions that just ended free their places. Evicted sessions are not
    // counted either, so an eviction makes room before its thread has finished.
    const int running = reapFinished();
    if (running >= options_.maxClients && !evictIdlest()) {
        // The refused client gets one status line and is closed without ever getting a thread.
        const std::string refusal = std::to_string(kTooManyClients) + "\n";
        sendAll(fd, refusal.data(), refusal.size());
        ::close(fd);
        logLine("refused client " + who + ": too many clients (" + std::to_string(running) +
                " served)");
        return;
    }
    enableKeepAlive(fd);
    // The idle time-out doubles as the send limit, so a client that reads no reply is dropped
    // about as soon as one that sends nothing.
    limitSendTime(fd, options_.idleTimeoutS);
    auto session = std::make_unique<Session>();
    session->fd = fd;
    // Set at connection rather than left at zero, so evictIdlest() does not take the newcomer for
    // the longest-idle client.
    session->lastRequest.store(std::chrono::steady_clock::now().time_since_epoch().count());
    session->peer = who;
    Session* s = session.get();
    {
        const std::lock_guard<std::mutex> guard(sessionsMutex_);
        sessions_.push_back(std::move(session));
    }
    logLine("client " + who + " connected (" + std::to_string(running + 1) + " of at most " +
            std::to_string(options_.maxClients) + ")");
    // The thread starts only after the session is in the list, so stopAll() can always find and
    // join it.
    s->thread = std::thread(&OrvikServer::serveClient, this, s);
}

void OrvikServer::serveClient(Session* session) {
    LineFramer framer(kMaxRequestLine);
    std::vector<unsigned char> image;  // this client's image buffer, sized per request
    char chunk[kReceiveChunk];
    const auto idleLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(options_.idleTimeoutS));
    auto idleSince = std::chrono::steady_clock::now();
    bool serving = true;
    while (serving) {
        // Only a whole request counts: a client that trickles bytes is idle all the same.
        const auto left = idleLimit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - idleSince);
        pollfd p{session->fd, POLLIN, 0};
        // When the budget is spent, poll is skipped and ready stays 0, which closes the client.
        // With 60 s and the last request 59.6 s ago, poll waits at most 400 ms.
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            ::shutdown(session->fd, SHUT_RDWR);  // before the log line, which tests wait for
            logLine("client " + session->peer + ": no request for " +
                    secondsText(options_.idleTimeoutS) + " s, closed");
            break;
        }
        const ssize_t n = ::recv(session->fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            logLine("client " + session->peer + ": receiving failed: " + std::strerror(errno));
            break;
        }
        if (n == 0) break;  // the client hung up
        framer.feed(chunk, static_cast<size_t>(n));
        std::string line;
        for (LineFramer::Item item;
             serving && (item = framer.next(&line)) != LineFramer::Item::None;) {
            if (item == LineFramer::Item::TooLong) {
                logLine("client " + session->peer + ": refused a request line longer than " +
                        std::to_string(kMaxRequestLine) + " bytes (" +
                        std::to_string(kLineTooLong) + ")");
                const std::string refusal = std::to_string(kLineTooLong) + "\n";
                // An overlong line gets its own status line and the client stays connected, unless
                // sending that line fails.
                serving = sendAll(session->fd, refusal.data(), refusal.size());
            } else {
                serving = answer(session, line, &image);
            }
            // Each item, refused ones too, restarts the idle budget and updates lastRequest for
            // evictIdlest().
            idleSince = std::chrono::steady_clock::now();
            session->lastRequest.store(idleSince.time_since_epoch().count());
        }
    }
    // The socket is closed by whoever joins this thread, so its number cannot be reused
    // while stopAll() might still shut it down.
    ::shutdown(session->fd, SHUT_RDWR);
    // Set last, after the final use of the socket, so reapFinished() only joins a thread that is
    // finishing or has finished.
    session->done.store(true);
}

bool OrvikServer::answer(Session* session, const std::string& line,
                         std::vector<unsigned char>* image) {
    const Reply reply = handler_.handle(line, image);
    if (reply.failure != 0) {
        logLine("client " + session->peer + ": \"" + printable(line) + "\" -> " +
                std::to_string(reply.failure) + " (" + failureText(reply.failure) + ")");
    }
    const std::string text = reply.line + "\n";
    // MSG_MORE holds the reply line back so the kernel may send it together with the image that
    // follows. The image is sent only when the line went out.
    const bool sent =
        sendAll(session->fd, text.data(), text.size(), reply.hasPayload ? MSG_MORE : 0) &&
        (!reply.hasPayload || sendAll(session->fd, image->data(), image->size()));
    // errno still holds the reason left by the failed send.
    if (!sent) {
        logLine("client " + session->peer + ": sending the reply to \"" + printable(line) +
                "\" failed: " + std::strerror(errno));
    }
    return sent;
}

int OrvikServer::reapFinished() {
    // Ended sessions move to a local list under the lock and are joined and closed after it is
    // released, so the lock is not held while a thread ends.
    std::list<std::unique_ptr<Session>> ended;
    int running = 0;
    {
        const std::lock_guard<std::mutex> guard(sessionsMutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if ((*it)->done.load()) {
                ended.push_back(std::move(*it));
                it = sessions_.erase(it);
            } else {
                // Evicted sessions stay in the list until their thread sets done, but they no
                // longer count as serving.
                if (!(*it)->evicted.load()) ++running;
                ++it;
            }
        }
    }
    for (auto& s : ended) {
        if (s->thread.joinable()) s->thread.join();
        ::close(s->fd);
    }
    return running;
}

bool OrvikServer::evictIdlest() {
    using Clock = std::chrono::steady_clock;
    const auto idleTimeout = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options_.idleTimeoutS));
    // With the default 60 s time-out, enough is min(5 s, 15 s) = 5 s; with 8 s it is min(5 s, 2 s)
    // = 2 s.
    const Clock::duration enough =
        std::min<Clock::duration>(kEvictAfter, idleTimeout / kEvictFraction);
    const Clock::time_point now = Clock::now();
    const std::lock_guard<std::mutex> guard(sessionsMutex_);
    Session* idlest = nullptr;
    // Starting from now means only a session whose last request lies in the past can be chosen,
    // and the earliest one wins.
    Clock::time_point idlestSince = now;
    for (const auto& s : sessions_) {
        if (s->done.load() || s->evicted.load()) continue;
        // lastRequest keeps the raw steady_clock count; it is turned back into a time point here.
        const Clock::time_point since{Clock::duration(s->lastRequest.load())};
        if (since < idlestSince) {
            idlest = s.get();
            idlestSince = since;
        }
    }
    // If there is no candidate, or the longest-idle one asked less than enough ago, the caller
    // refuses the new client.
    if (idlest == nullptr || now - idlestSince < enough) return false;
    // Marked before the shutdown so the count in reapFinished() drops at once. The session itself
    // is joined later, once its thread sets done.
    idlest->evicted.store(true);
    ::shutdown(idlest->fd, SHUT_RDWR);  // its thread sees the end and finishes
    const auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - idlestSince);
    logLine("client " + idlest->peer + ": idle for " + secondsText(idleMs.count() / 1000.0) +
            " s, closed to make room for a new client");
    return true;
}

void OrvikServer::stopAll() {
    std::list<std::unique_ptr<Session>> all;
    {
        const std::lock_guard<std::mutex> guard(sessionsMutex_);
        // Swapping empties sessions_, so the call from the destructor after run() finds nothing to
        // do.
        all.swap(sessions_);
    }
    // Wakes every client thread in its receive or send, or in a frame wait; each then
    // ends by itself.
    camera_.cancelWaits();
    for (auto& s : all) ::shutdown(s->fd, SHUT_RDWR);
    for (auto& s : all) {
        // Sockets are closed only after their threads are joined, so no descriptor number is
        // reused while a thread still holds it.
        if (s->thread.joinable()) s->thread.join();
        ::close(s->fd);
    }
}

}  // namespace orviksrv
