#include "tests/wheel/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
constexpr int kPollMs = 50;
}

// If any socket step fails, port_ stays 0 and no thread starts; the destructor still closes a
// listener that was created.
ScriptedServer::ScriptedServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("ScriptedServer");
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

std::vector<std::string> ScriptedServer::requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

void ScriptedServer::clearRequests() {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.clear();
}

void ScriptedServer::serve() {
    while (!stop_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMs) <= 0) continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        talk(client);
        ::close(client);
    }
}

void ScriptedServer::talk(int client) {
    std::string line;
    while (!stop_) {
        pollfd readable{client, POLLIN, 0};
        const int ready = ::poll(&readable, 1, kPollMs);
        if (ready == 0) continue;
        char c = 0;
        // Reading one byte at a time lets a line arrive in pieces. A poll error, end of stream or
        // recv error ends this client.
        if (ready < 0 || ::recv(client, &c, 1, 0) <= 0) return;
        line += c;
        if (c != '\n') continue;
        const std::string reply = answer(line) + "\n";
        line.clear();
        if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
}

std::string ScriptedServer::answer(const std::string& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(request);
    if (request == "TevraGetNum\n") return std::to_string(wheelCount.load());
    if (request == "TevraOpen\n") return std::to_string(openStatus.load());
    if (request == "TevraClose\n") return "0";
    if (request == "TevraGetProperty\n")
        return "0 " + std::to_string(wheelId.load()) + " " + std::to_string(slots.load()) +
               " Tevra";
    if (request == "TevraGetPosition\n") {
        // After a move with readsWhileMoving 1, the first read answers "0 -1" and the next answers
        // "0" with the position.
        if (movingReads_ > 0) {
            --movingReads_;
            return "0 -1";
        }
        return "0 " + std::to_string(position.load());
    }
    if (request.rfind("TevraSetPosition ", 0) == 0) {
        // 17 is the length of "TevraSetPosition ", so atoi starts at the number.
        position = std::atoi(request.c_str() + 17);
        movingReads_ = readsWhileMoving.load();
        return "0";
    }
    if (request == "TevraCalibrate\n") {
        position = 0;
        movingReads_ = readsWhileMoving.load();
        return "0";
    }
    return "1";
}
