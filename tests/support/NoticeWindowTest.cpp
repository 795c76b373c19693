/*
 * Runs Notice with NoticeWindow's presenter on a real QApplication. Each notice becomes a visible
 * top-level NoticeWindow with the title, the stay-on-top flag, one label per line, a label named
 * "icon" holding a pixmap, and a "but_ok" button, sized from the notice layout. The fixture makes
 * the application before installing the presenter. It removes the presenter before destroying the
 * application.
 */
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <atomic>
#include <thread>

#include "SupportTestEnv.h"
#include "app/NoticeWindow.h"
#include "support/Notice.h"

namespace {

class NoticeWindowTest : public SupportTestEnv {
  protected:
    void SetUp() override {
        SupportTestEnv::SetUp();
        // The QApplication must exist before any widget. Holding it in a unique_ptr lets TearDown
        // destroy it after the presenter is removed.
        app_ = std::make_unique<QApplication>(argc_, argv_);
        Notice::resetForTests();
        NoticeWindow::installPresenter();
    }
    void TearDown() override {
        Notice::resetForTests();
        Notice::setPresenter(nullptr);
        app_.reset();
        SupportTestEnv::TearDown();
    }

    // Only visible windows count, so a window that was closed but not yet deleted drops out.
    static std::vector<NoticeWindow*> windows() {
        std::vector<NoticeWindow*> found;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = dynamic_cast<NoticeWindow*>(widget); window && window->isVisible()) {
                found.push_back(window);
            }
        }
        return found;
    }

    // Labels without text, such as the icon's pixmap label, are left out.
    static QStringList labelTexts(QWidget* window) {
        QStringList texts;
        for (QLabel* label : window->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) texts << label->text();
        }
        return texts;
    }

    int argc_ = 1;
    char name_[24] = "support_window_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

TEST_F(NoticeWindowTest, ShowsTheLinesTitleIconAndButton) {
    auto notice = Notice::openNotice("Header\r\nsecond line\n\nthird", "Astrelle", 0, 1);
    ASSERT_NE(notice, nullptr);
    const std::vector<NoticeWindow*> shown = windows();
    ASSERT_EQ(shown.size(), 1u);
    NoticeWindow* window = shown[0];
    EXPECT_EQ(window->windowTitle(), "Astrelle");
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(labelTexts(window), (QStringList{"Header", "second line", "third"}));
    // The cast truncates the layout's double sizes to whole pixels.
    EXPECT_EQ(window->width(), static_cast<int>(notice->layout().window.width));
    EXPECT_EQ(window->height(), static_cast<int>(notice->layout().window.height));
    EXPECT_GT(window->height(), 100);
    auto* icon = window->findChild<QLabel*>("icon");
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->pixmap().isNull());
    EXPECT_NE(window->findChild<QPushButton*>("but_ok"), nullptr);
}

// One line gives the layout minimum of 380 by 100.
TEST_F(NoticeWindowTest, OneLineGivesAWindowOneHundredHigh) {
    auto notice = Notice::openNotice("just a header", "t");
    ASSERT_EQ(windows().size(), 1u);
    EXPECT_EQ(windows()[0]->height(), 100);
    EXPECT_EQ(windows()[0]->width(), 380);
}

TEST_F(NoticeWindowTest, EveryLevelHasAnIcon) {
    // -1 lies outside 0..2 and still gets an icon.
    for (const int level : {0, 1, 2, -1}) {
        SCOPED_TRACE(level);
        EXPECT_FALSE(NoticeWindow::iconForLevel(level).isNull());
    }
}

TEST_F(NoticeWindowTest, OkClosesTheWindowAndRunsTheCallbackOnce) {
    int callbacks = 0;
    auto notice = Notice::openNotice("press OK", "t", 0, [&] { ++callbacks; });
    ASSERT_EQ(windows().size(), 1u);
    // closed() is true at once, while the callback and the window's disappearance are waited for
    // through the event loop.
    windows()[0]->findChild<QPushButton*>("but_ok")->click();
    EXPECT_TRUE(notice->closed());
    EXPECT_TRUE(waitFor([&] { return callbacks == 1 && windows().empty(); }));
    // A later close() must not run the callback again.
    notice->close();
    QApplication::processEvents();
    EXPECT_EQ(callbacks, 1);
}

TEST_F(NoticeWindowTest, ClosingTheWindowItselfCountsAsClosing) {
    int callbacks = 0;
    auto notice = Notice::openNotice("close box", "t", 0, [&] { ++callbacks; });
    ASSERT_EQ(windows().size(), 1u);
    // Closing the widget directly is reported to the notice as closing.
    windows()[0]->close();
    EXPECT_TRUE(notice->closed());
    EXPECT_TRUE(waitFor([&] { return callbacks == 1; }));
}

TEST_F(NoticeWindowTest, BackgroundThreadWaitsUntilTheWindowIsShown) {
    std::atomic<bool> done{false};
    std::shared_ptr<Notice> returned;
    std::thread worker([&] {
        // A 60-second auto-close keeps the window up for the whole test; the explicit close below
        // removes it.
        returned = Notice::openNotice("from the acquisition thread", "Astrelle", 60);
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    worker.join();
    ASSERT_NE(returned, nullptr);
    ASSERT_EQ(windows().size(), 1u);
    EXPECT_TRUE(labelTexts(windows()[0]).contains("from the acquisition thread"));
    returned->close();
    EXPECT_TRUE(waitFor([&] { return windows().empty(); }));
}

}  // namespace
