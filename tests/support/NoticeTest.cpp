/*
 * Tests Notice with FakePresenter in place of a window system. openNotice splits the text into
 * lines and measures them through the presenter. It lays them out, asks the presenter to show
 * them, and keeps the notice in a list. fireTimer later drops closed notices and closes expired
 * ones. The fixture installs the presenter and a clock it controls before each test and restores
 * the defaults afterwards. Tests cover the callback running once for any way of closing, a worker
 * thread getting its notice only after it is shown on the main thread, and notices going to
 * standard error when no presenter is set.
 */
#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>

#include "SupportTestEnv.h"
#include "support/Notice.h"
#include "support/NoticePresenter.h"

namespace {

// A window system that records what it is asked to show.
class FakePresenter : public NoticePresenter {
  public:
    // close() counts the call and reports it to the notice. The weak_ptr does not own the notice,
    // so a notice already gone is skipped.
    class View : public NoticeView {
      public:
        View(FakePresenter* owner, std::weak_ptr<Notice> notice)
            : owner_(owner), notice_(std::move(notice)) {}
        void close() override {
            ++owner_->closes;
            if (auto notice = notice_.lock()) notice->windowWillClose();
        }

      private:
        FakePresenter* owner_;
        std::weak_ptr<Notice> notice_;
    };

    NoticeSize measure(const std::string& line, bool header) override {
        // Ten units per character, 17 high for the header and 15 for other lines, the same sizes
        // used in the geometry tests.
        return {10.0 * static_cast<double>(line.size()), header ? 17.0 : 15.0};
    }
    NoticeRect visibleFrame() override { return {0, 0, 1920, 1080}; }
    std::unique_ptr<NoticeView> show(const NoticeContent& content,
                                     const std::shared_ptr<Notice>& notice) override {
        shown.push_back(content);
        shownNotices.push_back(notice);
        // Recorded so that a test can check which thread showed the notice.
        showThread = QThread::currentThread();
        return std::make_unique<View>(this, notice);
    }

    std::vector<NoticeContent> shown;
    std::vector<std::weak_ptr<Notice>> shownNotices;
    // Atomic because show and close may run on another thread than the test reads them from.
    std::atomic<QThread*> showThread{nullptr};
    std::atomic<int> closes{0};
};

class NoticeTest : public SupportTestEnv {
  protected:
    void SetUp() override {
        SupportTestEnv::SetUp();
        presenter_ = std::make_shared<FakePresenter>();
        Notice::setPresenter(presenter_);
        Notice::setClockForTests([this] { return clock_.load(); });
        Notice::resetForTests();
    }
    void TearDown() override {
        Notice::resetForTests();
        Notice::setClockForTests(nullptr);
        Notice::setTickIntervalForTests(Notice::kTickSeconds * 1000);
        Notice::setPresenter(nullptr);
        SupportTestEnv::TearDown();
    }

    std::shared_ptr<FakePresenter> presenter_;
    std::atomic<time_t> clock_{1700000000};
};

TEST_F(NoticeTest, NullTextShowsNothing) {
    EXPECT_EQ(Notice::openNotice(nullptr, "Astrelle"), nullptr);
    EXPECT_TRUE(presenter_->shown.empty());
    EXPECT_EQ(Notice::listSize(), 0u);
}

// \r\n, \n and a lone \r each end a line, and empty pieces are dropped, so text made only of
// breaks gives no lines.
TEST_F(NoticeTest, TextIsSplitAtEveryLineBreak) {
    const struct {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"Header\r\nsecond\n\nthird", {"Header", "second", "third"}},
        {"one line", {"one line"}},
        {"\r\n\r", {}},
        {"", {}},
        {"a\rb", {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Notice::splitLines(c.text), c.lines);
    }
}

TEST_F(NoticeTest, OpenShowsTheLinesTitleLevelAndLayout) {
    // Auto-close 0 and level 2. The three lines give a height of 100 + 19 + 19.
    auto notice = Notice::openNotice("Header\r\nsecond\n\nthird", "Astrelle", 0, 2);
    ASSERT_NE(notice, nullptr);
    ASSERT_EQ(presenter_->shown.size(), 1u);
    const NoticeContent& content = presenter_->shown[0];
    EXPECT_EQ(content.lines, (std::vector<std::string>{"Header", "second", "third"}));
    EXPECT_EQ(content.title, "Astrelle");
    EXPECT_EQ(content.level, 2);
    EXPECT_DOUBLE_EQ(content.layout.window.width, 380);
    EXPECT_DOUBLE_EQ(content.layout.window.height, 100 + 19 + 19);
    EXPECT_EQ(Notice::listSize(), 1u);
    EXPECT_FALSE(notice->closed());
    // An auto-close of 0 is stored as kNever.
    EXPECT_EQ(notice->auto_close(), Notice::kNever);
}

TEST_F(NoticeTest, CascadeRestartsOnceTheListIsEmpty) {
    auto first = Notice::openNotice("first", "t");
    auto second = Notice::openNotice("second", "t");
    // In y-up coordinates, 20 lower means y minus 20.
    EXPECT_DOUBLE_EQ(second->layout().window.x, first->layout().window.x + 20);
    EXPECT_DOUBLE_EQ(second->layout().window.y, first->layout().window.y - 20);
    first->close();
    second->close();
    // Closed notices stay in the list until the next tick removes them.
    EXPECT_EQ(Notice::listSize(), 2u);  // closed, still listed until the tick
    Notice::fireTimer();
    EXPECT_EQ(Notice::listSize(), 0u);
    auto third = Notice::openNotice("third", "t");
    EXPECT_DOUBLE_EQ(third->layout().window.x, first->layout().window.x);
    EXPECT_DOUBLE_EQ(third->layout().window.y, first->layout().window.y);
}

TEST_F(NoticeTest, TickClosesExpiredNoticesAndDropsClosedOnes) {
    int callbacks = 0;
    auto timed = Notice::openNotice("timed", "t", 30, 1, [&] { ++callbacks; });
    auto lasting = Notice::openNotice("forever", "t", 0, 0, [&] { ++callbacks; });
    // The deadline is the clock at opening plus the 30 seconds.
    EXPECT_EQ(timed->auto_close(), clock_ + 30);

    // At 29 seconds the deadline has not been reached. At 30 the tick closes the notice, so
    // reaching the deadline exactly is enough.
    clock_ += 29;
    Notice::fireTimer();
    EXPECT_FALSE(timed->closed());

    clock_ += 1;
    Notice::fireTimer();
    EXPECT_TRUE(timed->closed());
    EXPECT_EQ(callbacks, 1);
    // The notice closed by this tick is still listed; it goes on the next tick.
    EXPECT_EQ(Notice::listSize(), 2u);

    Notice::fireTimer();  // the closed one goes, every other one is still looked at
    EXPECT_EQ(Notice::listSize(), 1u);
    // A kNever notice stays open however far the clock moves.
    clock_ += 100000;
    Notice::fireTimer();
    EXPECT_FALSE(lasting->closed());
    EXPECT_EQ(callbacks, 1);
}

TEST_F(NoticeTest, CallbackRunsOnceForEveryWayOfClosing) {
    const struct {
        const char* how;
        std::function<void(Notice&)> close;
    } cases[] = {
        {"OK button", [](Notice& n) { n.action_ok(); }},
        {"close", [](Notice& n) { n.close(); }},
        {"window closed by the user", [](Notice& n) { n.windowWillClose(); }},
        {"tick",
         [this](Notice& n) {
             // Setting the deadline to the current clock makes this tick close the notice.
             n.setAuto_close(clock_);
             Notice::fireTimer();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        int callbacks = 0;
        auto notice = Notice::openNotice("text", "t", 0, [&] { ++callbacks; });
        c.close(*notice);
        EXPECT_TRUE(notice->closed());
        // Closing again, by either route, must not run the callback a second time.
        notice->close();
        notice->windowWillClose();
        EXPECT_EQ(callbacks, 1);
    }
}

TEST_F(NoticeTest, CloseAfterTheTickRemovedItDoesNothing) {
    auto notice = Notice::openNotice("text", "t");
    notice->close();
    Notice::fireTimer();
    // Once the tick has removed the notice, close() no longer reaches the presenter's view.
    const int closes = presenter_->closes;
    notice->close();
    EXPECT_EQ(presenter_->closes, closes);
}

TEST_F(NoticeTest, BackgroundCallerGetsTheShownNoticeAfterItIsShown) {
    int argc = 1;
    char name[] = "support_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    std::atomic<bool> done{false};
    std::shared_ptr<Notice> returned;
    size_t shownWhenReturned = 0;
    // The worker calls openNotice while the main thread waits in waitFor. A shown count of 1 at
    // return shows the call waited for the show.
    std::thread worker([&] {
        returned = Notice::openNotice("from a worker", "Astrelle");
        shownWhenReturned = presenter_->shown.size();
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    worker.join();
    ASSERT_NE(returned, nullptr);
    EXPECT_EQ(shownWhenReturned, 1u);
    EXPECT_EQ(presenter_->showThread.load(), QThread::currentThread());
    EXPECT_EQ(presenter_->shownNotices[0].lock(), returned);
}

TEST_F(NoticeTest, TickTimerClosesAnExpiredNoticeByItself) {
    int argc = 1;
    char name[] = "support_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // A 10 ms tick, so the expired notice closes while waitFor is running.
    Notice::setTickIntervalForTests(10);
    bool called = false;
    auto notice = Notice::openNotice("goes away", "t", 30, 1, [&] { called = true; });
    clock_ += 30;
    EXPECT_TRUE(waitFor([&] { return called && Notice::listSize() == 0; }));
    EXPECT_TRUE(notice->closed());
}

TEST_F(NoticeTest, WithoutAPresenterNoticesGoToStandardError) {
    // Overrides the fixture's presenter; TearDown clears it anyway.
    Notice::setPresenter(nullptr);
    ::testing::internal::CaptureStderr();
    auto notice = Notice::openNotice("no camera\rcheck the cable", "Astrelle");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(notice, nullptr);
    EXPECT_NE(err.find("Astrelle"), std::string::npos);
    EXPECT_NE(err.find("no camera"), std::string::npos);
    EXPECT_NE(err.find("check the cable"), std::string::npos);
    bool called = false;
    // A callback set after opening still runs on close.
    notice->setCallback([&] { called = true; });
    notice->close();
    EXPECT_TRUE(called);
}

}  // namespace
