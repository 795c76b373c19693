// What a Notice needs from a window system. The application installs a presenter that
// draws real windows (app/NoticeWindow); without one, notices go to standard error.
// Every call happens on the GUI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/NoticeGeometry.h"

class Notice;

// The window of one notice.
class NoticeView {
  public:
    virtual ~NoticeView() = default;
    // Closes the window. The window must then call Notice::windowWillClose() (once).
    virtual void close() = 0;
};

struct NoticeContent {
    std::vector<std::string> lines;  // line 0 is the header
    std::string title;
    int level = 0;
    NoticeLayout layout;
};

class NoticePresenter {
  public:
    virtual ~NoticePresenter() = default;
    // Size of a line: the header in the bold 14-point font, body lines in the 12-point one.
    virtual NoticeSize measure(const std::string& line, bool header) = 0;
    // The main screen's visible frame (y upward from its bottom edge); zero without a screen.
    virtual NoticeRect visibleFrame() = 0;
    // Builds and shows the window in front. Closing it in any way (OK, close box,
    // NoticeView::close) must call notice->windowWillClose().
    virtual std::unique_ptr<NoticeView> show(const NoticeContent& content,
                                             const std::shared_ptr<Notice>& notice) = 0;
};
