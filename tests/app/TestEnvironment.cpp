/*
 * Sets up a private folder tree for one test and points HOME, the XDG config, data and state
 * variables and the shared folder into it, then reloads the preferences so they are read from
 * there; the destructor deletes the whole tree. waitFor polls a condition while pumping the Qt
 * event loop.
 */
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>
#include <filesystem>

#include "support/Ylaunch.h"
#include "support/Ypref.h"

TestEnvironment::TestEnvironment() {
    char pattern[] = "/tmp/astrelle-app-XXXXXX";
    // mkdtemp fills in the XXXXXX of the writable array in place, so each test gets a fresh,
    // distinct folder.
    root_ = mkdtemp(pattern);
    for (const char* sub : {"home", "config", "data", "state", "shared"})
        std::filesystem::create_directories(root_ + "/" + sub);
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
    YsetSharedFolderForTests(root_ + "/shared");
    // This must come after the setenv calls, or the preferences would still be read from the old
    // folders.
    YprefReloadForTests();
}

TestEnvironment::~TestEnvironment() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        // Running queued events lets signals from other threads reach the condition; the short
        // sleep keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}
