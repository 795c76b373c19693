#include "ServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>

extern char** environ;

namespace {

// At 20 ms per poll, waitForExit checks about 1000 times before it falls back to SIGKILL.
constexpr auto kExitPatience = std::chrono::seconds(20);
constexpr auto kExitPoll = std::chrono::milliseconds(20);

// Keeps each inherited entry unless an entry in `extra` has the same name, then appends all of
// `extra`. For example, extra "LD_PRELOAD=/a" drops an inherited "LD_PRELOAD=/b" but keeps
// "LD_PRELOAD_X=1", because the '=' is part of the compared prefix.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& x : extra) {
            if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers point into the strings held by `texts`. Those strings must outlive the array and
// stay unchanged until posix_spawn has used it. The trailing nullptr ends the list as argv and
// envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts the server with stdout and stderr on a pipe; returns the pid, *readFd the pipe.
pid_t spawnServer(std::vector<std::string> args, std::vector<std::string> env, int* readFd) {
    int fds[2];
    // With O_CLOEXEC, neither pipe end survives exec. The copies that dup2 makes on descriptors 1
    // and 2 do not carry the flag, so the child holds the write end only as its stdout and stderr.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // The binary path also becomes argv[0].
    args.insert(args.begin(), ORVIK_SERVER_PATH);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value rather than errno. On failure the pid
    // is forced to -1, and *readFd is still set so the caller can close it.
    if (posix_spawn(&pid, ORVIK_SERVER_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    *readFd = fds[0];
    return pid;
}

// Returns the exit code of a normal exit. It returns -1 when the child died by a signal, when
// waitpid fails, or after the deadline, when it kills and reaps the child so no zombie is left.
int waitForExit(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kExitPatience;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        std::this_thread::sleep_for(kExitPoll);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

std::vector<std::string> simulatorEnvironment(const ServerProcess::Setup& setup) {
    std::vector<std::string> extra = {"KOLVI_SIM=" + setup.camera};
#ifdef TEVRASIM_PATH
    extra.push_back(std::string("LD_PRELOAD=") + TEVRASIM_PATH);
    extra.push_back("TEVRA_SIM=" + setup.wheels);
    // A sanitizer build wants its runtime first; the preloaded stand-in comes before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appends to any existing options, adding ':' only when they are non-empty. Unset gives
    // "verify_asan_link_order=0"; "detect_leaks=0" gives
    // "detect_leaks=0:verify_asan_link_order=0".
    extra.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                    (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0");
#endif
    return extra;
}

}  // namespace

// Decided at compile time by the same macro that makes simulatorEnvironment add the preload.
bool ServerProcess::haveWheels() {
#ifdef TEVRASIM_PATH
    return true;
#else
    return false;
#endif
}

ServerProcess::ServerProcess(const Setup& setup) {
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), setup.arguments.begin(), setup.arguments.end());
    pid_ = spawnServer(args, environmentWith(simulatorEnvironment(setup)), &logFd_);
    // Without a child there is no reader thread and port_ stays 0, so started() reports false.
    if (pid_ < 0) return;
    reader_ = std::thread(&ServerProcess::readLog, this);
    // A false result means a timeout, or that output ended without the line; port_ then stays 0.
    if (!waitForLog("listening on 127.0.0.1:")) return;
    std::smatch m;
    const std::string text = log();
    static const std::regex kListening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    if (std::regex_search(text, m, kListening)) {
        port_ = static_cast<uint16_t>(std::stoi(m[1].str()));
    }
}

// The child must be killed and reaped before join, because the reader only returns at end-of-file.
// The descriptor is closed last so the thread never reads a closed one.
ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (logFd_ >= 0) ::close(logFd_);
}

void ServerProcess::readLog() {
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(logFd_, buf, sizeof buf);
        // An interrupted read is retried before the lock is taken. Any other error, like
        // end-of-file, ends the log.
        if (n < 0 && errno == EINTR) continue;
        const std::lock_guard<std::mutex> g(m_);
        if (n <= 0) {
            logEnded_ = true;
            cv_.notify_all();
            return;
        }
        log_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
    }
}

bool ServerProcess::waitForLog(const std::string& text, std::chrono::seconds patience) {
    std::unique_lock<std::mutex> g(m_);
    // The predicate also stops on logEnded_ so a dead server does not cost the full patience. The
    // second find tells "found" apart from "ended without it".
    return cv_.wait_for(g, patience, [&] {
        return log_.find(text) != std::string::npos || logEnded_;
    }) && log_.find(text) != std::string::npos;
}

// Returns a copy so callers can search it without holding m_.
std::string ServerProcess::log() {
    const std::lock_guard<std::mutex> g(m_);
    return log_;
}

int ServerProcess::terminate() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const int status = waitForExit(pid_);
    // Cleared so the destructor does not signal a pid that has already been reaped.
    pid_ = -1;
    // The log is complete once its reader has seen the end of the pipe.
    std::unique_lock<std::mutex> g(m_);
    // Waits at most kPatience for end-of-file, then returns the status either way.
    cv_.wait_for(g, kPatience, [&] { return logEnded_; });
    return status;
}

int runServerToEnd(const std::vector<std::string>& arguments, std::string* output) {
    int fd = -1;
    const pid_t pid = spawnServer(arguments, environmentWith({}), &fd);
    if (pid < 0) return -1;
    char buf[1024];
    // The pipe is drained before waiting, so a child that writes a lot cannot block on a full
    // pipe. Output is appended to whatever *output already holds.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return waitForExit(pid);
}
