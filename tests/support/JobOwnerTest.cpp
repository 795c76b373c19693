// Background jobs with an owner: they run side by side, closing refuses new ones and tells
// the running ones to give up, and waiting on the interface thread serves their hand-offs.
#include <QCoreApplication>

#include <atomic>
#include <future>

#include "SupportTestEnv.h"
#include "support/GuiThread.h"
#include "support/JobOwner.h"

namespace {

constexpr auto kBound = std::chrono::seconds(30);  // only a bound against hanging

class JobOwnerTest : public ::testing::Test {
  protected:
    int argc_ = 1;
    char name_[16] = "support_tests";
    char* argv_[2] = {name_, nullptr};
};

TEST(JobOwner, ABlockedJobDoesNotHoldUpTheNextOne) {
    JobOwner jobs;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> secondRan;
    ASSERT_TRUE(jobs.start([released] { released.wait(); }));          // a long filter move
    ASSERT_TRUE(jobs.start([&secondRan] { secondRan.set_value(); }));  // a temperature poll
    EXPECT_EQ(secondRan.get_future().wait_for(kBound), std::future_status::ready);
    EXPECT_GE(jobs.active(), 1U) << "the blocked job still runs";
    release.set_value();
    jobs.wait();
    EXPECT_EQ(jobs.active(), 0U);
}

TEST(JobOwner, ClosingRefusesNewJobsAndAsksTheRunningOnesToGiveUp) {
    JobOwner jobs;
    std::atomic<bool> gaveUp{false};
    ASSERT_TRUE(jobs.start([&] {
        while (!jobs.givingUp()) std::this_thread::yield();  // a calibration polling its wheel
        gaveUp = true;
    }));
    jobs.close();
    bool ran = false;
    EXPECT_FALSE(jobs.start([&ran] { ran = true; }));
    jobs.wait();
    EXPECT_TRUE(gaveUp);
    EXPECT_FALSE(ran);
}

TEST_F(JobOwnerTest, WaitingOnTheInterfaceThreadServesAJobsHandOff) {
    QCoreApplication app(argc_, argv_);
    JobOwner jobs;
    std::atomic<bool> shown{false};
    ASSERT_TRUE(jobs.start([&shown] { GuiThread::run([&shown] { shown = true; }); }));
    jobs.wait();  // would never return if the hand-off were not served
    EXPECT_TRUE(shown);
}

TEST_F(JobOwnerTest, HandOffsArrivingAfterTheOwnerIsGoneAreDropped) {
    QCoreApplication app(argc_, argv_);
    bool ran = false;
    {
        JobOwner jobs;
        jobs.post([&ran] { ran = true; });  // queued behind the current event
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);

    JobOwner jobs;
    jobs.post([&ran] { ran = true; });
    EXPECT_TRUE(waitFor([&ran] { return ran; }));
}

TEST_F(JobOwnerTest, TheIdleWaiterAnswersOnceEveryJobHasEnded) {
    QCoreApplication app(argc_, argv_);
    JobOwner jobs;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(jobs.start([released] { released.wait(); }));
    std::atomic<bool> acquiring{true};
    bool answered = false;
    jobs.whenIdle([&acquiring] { return acquiring.load(); }, 1, [&answered] { answered = true; });
    acquiring = false;
    EXPECT_FALSE(waitFor([&answered] { return answered; }, std::chrono::milliseconds(50)))
        << "answered while a job still ran";
    release.set_value();
    EXPECT_TRUE(waitFor([&answered] { return answered; }));
}

}  // namespace
