/*
 * Spawns the server program as a child with an environment that preloads the simulation library
 * and names the wheels, then waits for it to announce its port. Standard error and output both go
 * to a log file in a fresh temporary folder. The constructor rereads that file every 100 ms, for
 * up to 20 seconds, until a complete listening line appears, and gives up early if the child
 * exits. stop() sends SIGTERM, polls up to 50 times, then kills and reaps. The destructor calls
 * stop() and removes the log and folder.
 */
#include "tests/wheel/ServerLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

#ifndef ORVIK_SERVER_PATH
#define ORVIK_SERVER_PATH "orvik-server"  // from PATH; the build names the one it built
#endif

namespace {

constexpr const char* kListening = "listening on 127.0.0.1:";
constexpr auto kStartPatience = std::chrono::seconds(20);
constexpr int kPollMs = 100;
constexpr int kStopSteps = 50;  // 100 ms each

}  // namespace

ServerLauncher::ServerLauncher(const std::string& wheels) {
    // The log goes to a file, so the server never writes into a pipe nobody reads.
    char folder[] = "/tmp/wheel-server-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    logPath_ = std::string(folder) + "/orvik-server.log";
    folder_ = folder;

    std::vector<std::string> environment;
    // Any inherited LD_PRELOAD or TEVRA_SIM entry is dropped, so the child sees only the two
    // values set below.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "TEVRA_SIM=", 10) != 0)
            environment.emplace_back(*e);
    }
    environment.push_back(std::string("LD_PRELOAD=") + TEVRASIM_PATH);
    environment.push_back("TEVRA_SIM=" + wheels);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = ORVIK_SERVER_PATH;
    std::string portOption = "--port";
    std::string anyPort = "0";
    char* argv[] = {program.data(), portOption.data(), anyPort.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The log is opened as descriptor 2 and then duplicated onto 1, so both streams go to the one
    // file.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        return;
    }

    // Wait until the server names its port.
    const auto end = std::chrono::steady_clock::now() + kStartPatience;
    while (port_ == 0 && std::chrono::steady_clock::now() < end) {
        std::ifstream file(logPath_);
        std::stringstream text;
        text << file.rdbuf();
        log_ = text.str();
        const auto at = log_.find(kListening);
        // Waiting for the newline after the marker keeps atoi from reading a port number that is
        // still being written.
        if (at != std::string::npos && log_.find('\n', at) != std::string::npos) {
            port_ = std::atoi(log_.c_str() + at + std::strlen(kListening));
            break;
        }
        // A child that already exited is reaped here. pid_ becomes -1, so stop() skips it, and
        // port_ stays 0.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

ServerLauncher::~ServerLauncher() {
    stop();
    if (!logPath_.empty()) std::remove(logPath_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

void ServerLauncher::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Fifty 100 ms polls give the child 5 seconds to exit on SIGTERM before SIGKILL.
    for (int step = 0; step < kStopSteps; ++step) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}
