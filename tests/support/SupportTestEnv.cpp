/*
 * Builds and tears down the per-test temporary world and provides the fixture's file and log
 * helpers. SetUp points HOME and the XDG variables into a fresh mkdtemp folder, hands the shared
 * folder to the support library, reloads the preferences and routes system-log lines into a
 * mutex-guarded vector. TearDown detaches the sink and the shared folder and reloads the
 * preferences, then deletes the folder. waitFor polls a condition while pumping any Qt events.
 */
#include "SupportTestEnv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/Ylaunch.h"
#include "support/Ypref.h"
#include "support/Ysyslog.h"

void SupportTestEnv::SetUp() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "astrelle-support-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the writable buffer in place, so pattern then holds the
    // created folder's path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("HOME", path("home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", path("home/config").c_str(), 1);
    setenv("XDG_DATA_HOME", path("home/data").c_str(), 1);
    setenv("XDG_STATE_HOME", path("home/state").c_str(), 1);
    std::filesystem::create_directories(path("home"));
    std::filesystem::create_directories(sharedFolder());
    YsetSharedFolderForTests(sharedFolder());
    // Reloading after the environment change makes the store pick up the new paths.
    YprefReloadForTests();
    YsetSysLogSinkForTests([this](const std::string& line) {
        // The sink may be called from other threads, so every access to logLines_ takes logLock_.
        std::lock_guard<std::mutex> guard(logLock_);
        logLines_.push_back(line);
    });
}

void SupportTestEnv::TearDown() {
    YsetSysLogSinkForTests(nullptr);
    YsetSharedFolderForTests("");
    YprefReloadForTests();
    std::error_code ignored;
    // Read-only folders made by a test must not stop the clean-up.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, ignored)) {
        // Every folder gets mode 0755 so remove_all can delete what it holds, even if a test made
        // it read-only. Errors are ignored so the clean-up carries on.
        if (entry.is_directory(ignored)) chmod(entry.path().c_str(), 0755);
    }
    std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> SupportTestEnv::sysLogLines() const {
    std::lock_guard<std::mutex> guard(logLock_);
    return logLines_;
}

void SupportTestEnv::writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string SupportTestEnv::readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool SupportTestEnv::exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a planted or dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

unsigned SupportTestEnv::permissions(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits. A missing
    // path gives 0 above.
    return st.st_mode & 07777;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (QCoreApplication::instance() != nullptr) {
            // Events are pumped only when an application object exists. Otherwise the loop just
            // sleeps in 2 ms steps, so done must be changed by another thread.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        QThread::msleep(2);
    }
    return true;
}
