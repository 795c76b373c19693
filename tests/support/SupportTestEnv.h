// A private world for one test: HOME, the XDG folders and the shared folder in a new
// temporary folder, the personal settings forgotten, system-log lines collected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class SupportTestEnv : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Paths inside the test's folder.
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }
    const std::string& root() const { return root_; }
    std::string sharedFolder() const { return path("shared"); }

    // Lines sent to the system log since SetUp.
    std::vector<std::string> sysLogLines() const;

    static void writeFile(const std::string& path, const std::string& bytes);
    static std::string readFile(const std::string& path);
    static bool exists(const std::string& path);
    static unsigned permissions(const std::string& path);

  private:
    std::string root_;
    mutable std::mutex logLock_;
    std::vector<std::string> logLines_;
};

// Runs the Qt event loop of the current thread until `done` holds or a generous deadline
// passes; returns whether it held. Not a measurement: only a bound against hanging.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));
