// Floating notice windows with a level icon, one or more lines and an OK button, that can
// close themselves after a time. Any thread may open one; the window work happens on the
// GUI thread, and a caller on another thread waits until the notice is shown.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/NoticeGeometry.h"

class NoticePresenter;
class NoticeView;

class Notice : public std::enable_shared_from_this<Notice> {
  public:
    using Callback = std::function<void()>;
    static constexpr int kTickSeconds = 5;
    static constexpr int64_t kNever = 2147483647;

    // Splits `text` at every CR and LF (empty pieces dropped); line 0 is the bold header.
    // `time` seconds until it closes itself (0: stays until closed); `level` picks the
    // icon (2 stop, 1 caution, other: the application's own or a note). `callback` runs on
    // the GUI thread after the window has closed, however it closed.
    // Returns null (and shows nothing) when text is null. The notice list owns the notice;
    // keep the returned pointer to hold it longer.
    static std::shared_ptr<Notice> openNotice(const char* text, const char* title, int time,
                                              int level, Callback callback);
    static std::shared_ptr<Notice> openNotice(const char* text, const char* title, int level,
                                              Callback callback);  // time 0
    static std::shared_ptr<Notice> openNotice(const char* text, const char* title, int time,
                                              int level);  // no callback
    static std::shared_ptr<Notice> openNotice(const char* text, const char* title, int time);
    static std::shared_ptr<Notice> openNotice(const char* text, const char* title);

    // Builds and shows a notice from its lines. GUI thread only.
    static std::shared_ptr<Notice> open_notice(const std::vector<std::string>& lines,
                                               const std::string& title, int time, int level,
                                               Callback callback);
    // The 5-second tick: drops closed notices from the list and closes expired ones.
    static void fireTimer();

    // Splits at CR and LF, dropping empty pieces.
    static std::vector<std::string> splitLines(const std::string& text);

    // Installs the window system (null: standard error). Call on the GUI thread at launch.
    static void setPresenter(std::shared_ptr<NoticePresenter> presenter);
    // Number of notices in the list (open, or closed and not yet removed by the tick).
    static size_t listSize();

    // Called by the view when its window closes: schedules the callback, marks closed.
    void windowWillClose();
    // Closes the window from any thread (waits); nothing when the tick already removed it.
    void close();
    // The OK button.
    void action_ok();

    bool closed() const;
    int64_t auto_close() const;
    void setAuto_close(int64_t when);
    Callback callback() const;
    void setCallback(Callback callback);
    // Where the window was placed (for the presenter and tests).
    const NoticeLayout& layout() const { return layout_; }

    // Test hooks: the clock (seconds since 1970) of the tick; the tick interval in ms.
    static void setClockForTests(std::function<time_t()> clock);
    static void setTickIntervalForTests(int milliseconds);
    // Forgets every notice and the cascade (as a fresh program). GUI thread.
    static void resetForTests();

    Notice() = default;
    ~Notice();
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;

  private:
    static time_t now();

    mutable std::mutex lock_;
    bool closed_ = false;
    int64_t autoClose_ = kNever;
    Callback callback_;
    NoticeLayout layout_;
    std::unique_ptr<NoticeView> view_;
};
