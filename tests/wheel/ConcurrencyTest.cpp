// libTevraFilter from several threads: the gates let a close wait for calls in progress,
// and calls racing with a close see either the open wheel or a closed one.
#include <atomic>
#include <thread>

#include "tests/wheel/WheelTestSupport.h"

namespace wheeltest {
namespace {

using Concurrency = WheelFixture;

// The simulator hold blocks the read inside its transfer. A close started meanwhile must not
// return, and must not close the handle, until the read is released and done.
TEST_F(Concurrency, CloseWaitsForGatedCallOnAnotherThread) {
    const int id = openOne("slots=7");
    ASSERT_EQ(id, 0);
    ASSERT_EQ(tevrasim_hold(0, true), 0);

    std::atomic<int> readCode{-1};
    std::thread reader([&] {
        int position = -5;
        readCode = TevraGetPosition(id, &position);
    });
    // tevrasim_waiting reaching 1 shows the reader is blocked in the simulator, not merely
    // started.
    ASSERT_TRUE(waitUntil([] { return tevrasim_waiting(0) == 1; }))
        << "the read is inside its transfer";

    std::atomic<bool> released{false};
    std::atomic<bool> closeReturned{false};
    std::atomic<bool> closedBeforeRelease{false};
    std::thread closer([&] {
        EXPECT_EQ(TevraClose(id), TevraOk);
        // True if the close returned before the main thread set released.
        closedBeforeRelease = !released.load();
        closeReturned = true;
    });
    // Give a wrong close every chance to return early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(closeReturned.load());
    EXPECT_EQ(tevrasim_open_handles(0), 1) << "the wheel stays open during the call";

    // released is set before the hold is lifted, so a close that waits for the read always sees it
    // set.
    released = true;
    ASSERT_EQ(tevrasim_hold(0, false), 0);
    reader.join();
    closer.join();
    EXPECT_FALSE(closedBeforeRelease.load());
    EXPECT_EQ(readCode.load(), TevraOk);
    EXPECT_EQ(tevrasim_open_handles(0), 0);
    int position = 0;
    // Once closed, the id is answered with TevraClosed.
    EXPECT_EQ(TevraGetPosition(id, &position), TevraClosed);
}

TEST_F(Concurrency, CallsQueuedBehindACloseFindTheWheelClosed) {
    const int id = openOne("slots=7");
    ASSERT_EQ(id, 0);
    ASSERT_EQ(tevrasim_hold(0, true), 0);

    // A read holds gate lock 6 inside its transfer; a close then waits for it.
    std::thread reader([&] {
        int position = 0;
        EXPECT_EQ(TevraGetPosition(id, &position), TevraOk);
    });
    ASSERT_TRUE(waitUntil([] { return tevrasim_waiting(0) == 1; }));
    std::thread closer([&] { EXPECT_EQ(TevraClose(id), TevraOk); });

    // Calls on other locks either finish before the close reaches their lock, or wait
    // for it and then find the wheel closed.
    std::atomic<int> unexpected{0};
    constexpr int kCallers = 4;
    std::vector<std::thread> callers;
    callers.reserve(kCallers);
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            bool direction = false;
            // A caller may run before or after the close, so TevraOk and TevraClosed are the only
            // acceptable codes.
            const int code = TevraGetDirection(id, &direction);
            if (code != TevraOk && code != TevraClosed) ++unexpected;
        });
    }
    // Gives the callers time to reach their locks while the read still blocks the wheel.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(tevrasim_hold(0, false), 0);
    reader.join();
    closer.join();
    for (auto& t : callers) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    bool direction = false;
    EXPECT_EQ(TevraGetDirection(id, &direction), TevraClosed);
}

TEST_F(Concurrency, CallsRacingOpenAndCloseSeeOpenOrClosed) {
    // Two wheels are configured, with 7 and 5 slots. Wheel 1 stays open throughout while wheel 0
    // is opened and closed.
    ASSERT_EQ(configure("slots=7; slots=5"), 2);
    ASSERT_EQ(TevraOpen(1), TevraOk);
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::atomic<int> reads{0};

    auto poll = [&](int id) {
        while (!stop.load()) {
            int position = 0;
            TevraInfo info{};
            bool direction = false;
            // Every call in a round is made even after one reports TevraClosed, so each kind of
            // call meets the race.
            for (int code : {static_cast<int>(TevraGetPosition(id, &position)),
                             static_cast<int>(TevraGetProperty(id, &info)),
                             static_cast<int>(TevraSetDirection(id, true)),
                             static_cast<int>(TevraGetDirection(id, &direction)),
                             static_cast<int>(TevraSetRepeatTime(id, 3))}) {
                if (code != TevraOk && code != TevraClosed) ++unexpected;
            }
            ++reads;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(poll, 0);
    threads.emplace_back(poll, 0);
    threads.emplace_back(poll, 1);

    for (int round = 0; round < 8; ++round) {
        EXPECT_EQ(TevraOpen(0), TevraOk);
        const int before = reads.load();
        // Waits for at least three more polling rounds while wheel 0 is open, so calls overlap
        // both its open and its close.
        ASSERT_TRUE(waitUntil([&] { return reads.load() > before + 2; }));
        EXPECT_EQ(TevraClose(0), TevraOk);
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(tevrasim_open_handles(0), 0);
    // Wheel 1 was untouched, so it still has one handle and reads position 0.
    EXPECT_EQ(tevrasim_open_handles(1), 1);
    int position = -5;
    EXPECT_EQ(TevraGetPosition(1, &position), TevraOk) << "the other wheel was left alone";
    EXPECT_EQ(position, 0);
}

TEST_F(Concurrency, MovesAndReadsFromSeveralThreads) {
    const int id = openOne("slots=7," + kQuick);
    ASSERT_EQ(id, 0);
    std::atomic<int> unexpected{0};
    std::thread mover([&] {
        for (int slot : {3, 5, 1}) {
            if (TevraSetPosition(id, slot) != TevraOk) ++unexpected;
            // Each move is awaited by polling until a read reports the target slot.
            if (!waitUntil([&] {
                    int p = -1;
                    return TevraGetPosition(id, &p) == TevraOk && p == slot;
                }))
                ++unexpected;
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < 50; ++i) {
            int p = 0;
            const int code = TevraGetPosition(id, &p);
            // Any code other than TevraOk, or a position outside -1 to 6 on this 7-slot wheel,
            // counts as unexpected.
            if (code != TevraOk || p < -1 || p > 6) ++unexpected;
        }
    });
    mover.join();
    reader.join();
    EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace wheeltest
