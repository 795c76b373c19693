/*
 * Starts the server binary as a child process with the given KOLVI_SIM and captures its stdout and
 * stderr through one pipe. A background thread reads the pipe into log_, and the constructor waits
 * until the log announces the port. log_ and ended_ are shared under mutex_, and changed_ wakes
 * the waiter after every read. The destructor kills and reaps the child, which closes the pipe's
 * last write end, so the reader sees end of file and can be joined.
 */
#include "DeviceServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace camtest {
namespace {

constexpr auto kStartPatience = std::chrono::seconds(20);
constexpr const char* kListening = "listening on 127.0.0.1:";

}  // namespace

DeviceServer::DeviceServer(const std::string& cameras) {
    std::vector<std::string> env;
    env.reserve(64);
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited KOLVI_SIM is dropped, so the child sees only the one passed in.
        if (std::strncmp(*e, "KOLVI_SIM=", 10) != 0) env.emplace_back(*e);
    }
    env.push_back("KOLVI_SIM=" + cameras);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    // envp points into the strings of env, which stays unchanged and alive until the spawn is
    // done.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = ORVIK_SERVER_PATH;
    std::string portOption = "--port";
    std::string anyPort = "0";
    // Port 0 lets the server take any free port; the real one is read from its output.
    char* argv[] = {path.data(), portOption.data(), anyPort.data(), nullptr};

    int fds[2];
    // O_CLOEXEC keeps the pipe out of unrelated children; the dup2 copies on fds 1 and 2 do not
    // carry the flag. If the pipe fails, the object stays with no process and port 0.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    // If the spawn failed, no reader is started; out_ is still closed by the destructor.
    if (pid_ < 0) return;
    reader_ = std::thread(&DeviceServer::readOutput, this);
    waitForPort();
}

DeviceServer::~DeviceServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
}

void DeviceServer::readOutput() {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_, buf, sizeof(buf));
        // Only EINTR is retried. Any other error, or a read of 0, ends the log and wakes the
        // waiter.
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
            ended_ = true;
            changed_.notify_all();
            return;
        }
        log_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
    }
}

bool DeviceServer::waitForPort() {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool seen = changed_.wait_for(
        lock, kStartPatience, [&] { return ended_ || log_.find(kListening) != std::string::npos; });
    const size_t at = log_.find(kListening);
    if (!seen || at == std::string::npos) return false;
    // atoi reads the digits after the prefix and stops at the first non-digit, such as the
    // newline. Unparsable text yields 0, which port() reports as not listening.
    port_ = static_cast<uint16_t>(std::atoi(log_.c_str() + at + std::strlen(kListening)));
    return port_ != 0;
}

std::string DeviceServer::log() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is returned under the lock, because the reader thread may be appending at the same
    // time.
    return log_;
}

}  // namespace camtest
