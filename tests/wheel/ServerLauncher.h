// Starts the real orvik-server on a free loopback port with the simulated wheels preloaded,
// and stops it (SIGTERM, then SIGKILL) when destroyed.
#pragma once

#include <sys/types.h>

#include <string>

class ServerLauncher {
  public:
    // `wheels` is the TEVRA_SIM text for the server's wheels.
    explicit ServerLauncher(const std::string& wheels);
    ~ServerLauncher();
    ServerLauncher(const ServerLauncher&) = delete;
    ServerLauncher& operator=(const ServerLauncher&) = delete;

    // The port the server listens on, 0 when it did not start.
    int port() const { return port_; }
    // What the server wrote to standard error up to the start.
    const std::string& log() const { return log_; }

  private:
    void stop();

    pid_t pid_ = -1;
    std::string folder_;
    std::string logPath_;
    int port_ = 0;
    std::string log_;
};
