#pragma once

#include <functional>
#include <string>

// A private home for one test: HOME and the XDG folders point into a fresh temporary
// folder, so the program's settings, logs and support files never touch the real ones.
class TestEnvironment {
  public:
    TestEnvironment();
    ~TestEnvironment();
    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;

    const std::string& root() const { return root_; }
    std::string home() const { return root_ + "/home"; }
    std::string supportFolder() const { return root_ + "/data/Astrelle"; }

  private:
    std::string root_;
};

// Runs the Qt event loop until `condition` holds or `timeoutMs` passes; true when it held.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);
