#include "FakeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace {

constexpr int kPollMs = 20;
constexpr size_t kReadChunk = 4096;

int listenLoopback(uint16_t* port, bool listen) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure shows as port 0 and fails the test that uses it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fd;
    if (listen) ::listen(fd, 16);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

void sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

uint16_t unusedLoopbackPort() {
    uint16_t port = 0;
    ::close(listenLoopback(&port, false));
    return port;
}

FakeServer::FakeServer(Script script) : script_(std::move(script)) {
    listener_ = listenLoopback(&port_, true);
    thread_ = std::thread(&FakeServer::run, this);
}

FakeServer::~FakeServer() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
}

std::vector<std::string> FakeServer::lines() const {
    const std::lock_guard<std::mutex> guard(linesMutex_);
    return lines_;
}

void FakeServer::run() {
    std::map<int, std::string> pending;  // client socket -> bytes of an unfinished line
    while (!stop_.load()) {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (const auto& c : pending) fds.push_back({c.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                pending[c];
                connections_.fetch_add(1);
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const int c = fds[i].fd;
            char buf[kReadChunk];
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(c);
                pending.erase(c);
                continue;
            }
            std::string& acc = pending[c];
            acc.append(buf, static_cast<size_t>(n));
            bool closed = false;
            for (size_t eol; !closed && (eol = acc.find('\n')) != std::string::npos;) {
                const std::string line = acc.substr(0, eol);
                acc.erase(0, eol + 1);
                {
                    const std::lock_guard<std::mutex> guard(linesMutex_);
                    lines_.push_back(line);
                }
                const FakeReply reply = script_(line);
                sendAll(c, reply.bytes);
                closed = reply.close;
            }
            if (closed) {
                ::close(c);
                pending.erase(c);
            }
        }
    }
    for (const auto& c : pending) ::close(c.first);
}
