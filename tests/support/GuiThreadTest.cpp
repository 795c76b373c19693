/*
 * Checks GuiThread's dispatch rules: with a QCoreApplication, run() from a worker executes on the
 * application's thread and returns only after it finishes, while on that thread it is a direct
 * call. post() queues the function until the event loop runs, and without an application the
 * calling thread counts as the GUI thread, so post() runs at once.
 */
#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <future>
#include <thread>

#include "SupportTestEnv.h"
#include "support/GuiThread.h"

namespace {

// Supplies argc/argv that outlive the QCoreApplication each test creates.
class GuiThreadTest : public ::testing::Test {
  protected:
    int argc_ = 1;
    char name_[16] = "support_tests";
    char* argv_[2] = {name_, nullptr};
};

TEST_F(GuiThreadTest, RunFromAnotherThreadRunsOnTheGuiThreadAndWaits) {
    QCoreApplication app(argc_, argv_);
    QThread* gui = QThread::currentThread();
    std::atomic<bool> done{false};
    std::atomic<bool> onGui{false};
    std::atomic<bool> finishedBeforeReturn{false};
    std::thread worker([&] {
        EXPECT_FALSE(GuiThread::isCurrent());
        bool ran = false;
        GuiThread::run([&] {
            onGui = QThread::currentThread() == gui;
            ran = true;
        });
        // Set only after run() returns, so it proves the function had finished before then.
        finishedBeforeReturn = ran;
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(onGui);
    EXPECT_TRUE(finishedBeforeReturn);
}

TEST_F(GuiThreadTest, RunOnTheGuiThreadIsADirectCall) {
    QCoreApplication app(argc_, argv_);
    EXPECT_TRUE(GuiThread::isCurrent());
    bool ran = false;
    GuiThread::run([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(GuiThreadTest, PostRunsAfterTheCurrentEvent) {
    QCoreApplication app(argc_, argv_);
    bool ran = false;
    GuiThread::post([&] { ran = true; });
    // Still false right after post(): the function waits for event processing.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(waitFor([&] { return ran; }));
}

TEST_F(GuiThreadTest, WithoutAnApplicationTheCallerStandsIn) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_TRUE(GuiThread::isCurrent());
    bool ran = false;
    GuiThread::post([&] { ran = true; });
    // With no application, post() has already run the function when it returns.
    EXPECT_TRUE(ran);
}

}  // namespace
