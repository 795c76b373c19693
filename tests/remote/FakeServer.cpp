/*
 * Runs a scripted line server on loopback on its own thread. The constructor binds the listener
 * and starts run, which polls the listener and every client, accepts connections and hands
 * readable sockets to receive. receive cuts the input into lines, records each one under
 * linesMutex_ and queues the script's answer on that client as two timed parts. run sends each
 * part once it is due and closes the client after a part marked close; the destructor raises
 * stop_, which run sees within one poll wait.
 */
#include "FakeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>

namespace {

// Also sets how often timed sends are checked: with no traffic, a due part waits up to this long,
// and so does the destructor.
constexpr int kPollMs = 20;
constexpr size_t kReadChunk = 4096;

int listenLoopback(uint16_t* port, bool listen) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;  // a restart binds the port again while old connections linger
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure shows as port 0 and fails the test that uses it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fd;
    if (listen) ::listen(fd, 16);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// send may take only part of the buffer, so it loops; a failed send just stops, and MSG_NOSIGNAL
// keeps a vanished client from raising SIGPIPE.
void sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

TCPIP_Connection::Timing shortWaits() {
    TCPIP_Connection::Timing t;
    t.socket = std::chrono::milliseconds(150);
    t.reconnect = std::chrono::milliseconds(500);
    t.payload = std::chrono::milliseconds(150);
    return t;
}

// Closing the bound socket frees the port again, so a connect to it finds nobody listening.
uint16_t unusedLoopbackPort() {
    uint16_t port = 0;
    ::close(listenLoopback(&port, false));
    return port;
}

FakeServer::FakeServer(Script script, uint16_t port) : script_(std::move(script)), port_(port) {
    listener_ = listenLoopback(&port_, true);
    thread_ = std::thread(&FakeServer::run, this);
}

// Joining before closing the listener keeps run from polling a closed descriptor.
FakeServer::~FakeServer() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
}

std::vector<std::string> FakeServer::lines() const {
    const std::lock_guard<std::mutex> guard(linesMutex_);
    return lines_;
}

// What a client is still to be sent: each part at its time, in order.
struct FakeServer::Outgoing {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
    bool close = false;
};

struct FakeServer::Client {
    std::string pending;  // bytes of an unfinished line
    std::deque<Outgoing> out;
};

void FakeServer::run() {
    std::map<int, Client> clients;  // by socket
    while (!stop_.load()) {
        // Rebuilt each turn so that accepted and erased clients are polled; the listener is always
        // index 0.
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (const auto& c : clients) fds.push_back({c.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), kPollMs) > 0) {
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    clients[c];
                    connections_.fetch_add(1);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                    receive(fds[i].fd, clients);
            }
        }
        // Sends what is due; a late part holds back everything after it on that client.
        const auto now = std::chrono::steady_clock::now();
        for (auto it = clients.begin(); it != clients.end();) {
            auto& out = it->second.out;
            bool closed = false;
            // The deque is in due order, so the first part not yet due stops this client's
            // sending.
            while (!closed && !out.empty() && out.front().due <= now) {
                sendAll(it->first, out.front().bytes);
                closed = out.front().close;
                out.pop_front();
            }
            if (closed) {
                ::close(it->first);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& c : clients) ::close(c.first);
}

void FakeServer::receive(int fd, std::map<int, Client>& clients) {
    char buf[kReadChunk];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero or less means a closed peer or an error; the client is dropped along with anything
    // still queued.
    if (n <= 0) {
        ::close(fd);
        clients.erase(fd);
        return;
    }
    auto& client = clients[fd];
    std::string& acc = client.pending;
    acc.append(buf, static_cast<size_t>(n));
    for (size_t eol; (eol = acc.find('\n')) != std::string::npos;) {
        const std::string line = acc.substr(0, eol);
        acc.erase(0, eol + 1);
        {
            const std::lock_guard<std::mutex> guard(linesMutex_);
            lines_.push_back(line);
        }
        const FakeReply reply = script_(line);
        // Chaining on the last due time keeps replies in order: a reply queued while an earlier
        // 400 ms pause is pending starts only when that pause ends.
        const auto start =
            client.out.empty() ? std::chrono::steady_clock::now() : client.out.back().due;
        client.out.push_back({start, reply.bytes, false});
        // Queued even when later is empty, so a close takes effect only after the pause.
        client.out.push_back({start + reply.pause, reply.later, reply.close});
    }
}
