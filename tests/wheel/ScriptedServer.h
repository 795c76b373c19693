// A loopback stand-in for the remote device server, answering the wheel commands from a
// small model and recording every request line. Accepts clients one after another.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedServer {
  public:
    ScriptedServer();  // listens on 127.0.0.1 at an ephemeral port
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    std::vector<std::string> requests();
    void clearRequests();

    // The model: status of "TevraOpen", the wheel's slots and id, how many position reads
    // after a move or calibration report -1.
    std::atomic<int> openStatus{0};
    std::atomic<int> wheelCount{1};
    std::atomic<int> wheelId{0};
    std::atomic<int> slots{7};
    std::atomic<int> readsWhileMoving{1};
    std::atomic<int> position{0};

  private:
    void serve();
    void talk(int client);
    std::string answer(const std::string& request);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    int movingReads_ = 0;
    std::thread thread_;
};
