/*
 * Keeps one process-wide list of notices, their cascade, presenter and clock in a single
 * NoticeClass instance. openNotice splits the text and, from any thread other than the GUI thread,
 * hands open_notice to the GUI thread under `monitor`. open_notice measures the lines through the
 * presenter, lays the window out, shows it, lists it and starts the repeating tick. fireTimer
 * drops closed notices and closes expired ones; close() goes through the view, whose closing calls
 * windowWillClose, which marks the notice closed and posts its callback. Without an installed
 * presenter, notices are printed to standard error.
 */
#include "support/Notice.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "support/GuiThread.h"
#include "support/NoticePresenter.h"

namespace {

constexpr int kMillisPerSecond = 1000;

// Without a window system: the notice is a line on standard error until it is closed.
class StderrView : public NoticeView {
  public:
    // A weak pointer, because the notice owns this view through view_; a shared one would keep
    // both alive.
    explicit StderrView(std::weak_ptr<Notice> notice) : notice_(std::move(notice)) {}
    void close() override {
        // Nothing is printed on closing; the notice is only marked closed and its callback
        // scheduled, if the notice still exists.
        if (const std::shared_ptr<Notice> notice = notice_.lock()) notice->windowWillClose();
    }

  private:
    std::weak_ptr<Notice> notice_;
};

class StderrPresenter : public NoticePresenter {
  public:
    // A rough text size: about 7 points per character at 12 points, 8 for the bold header.
    NoticeSize measure(const std::string& line, bool header) override {
        // For example, a 20-character body line measures 140 by 15, and a 20-character header
        // measures 160 by 17.
        const double perChar = header ? 8.0 : 7.0;
        return {perChar * static_cast<double>(line.size()), header ? 17.0 : 15.0};
    }
    NoticeRect visibleFrame() override { return {}; }
    std::unique_ptr<NoticeView> show(const NoticeContent& content,
                                     const std::shared_ptr<Notice>& notice) override {
        std::string text;
        // Lines are joined with " / ", so {"Disk full", "Free space"} prints as "Disk full / Free
        // space".
        for (const std::string& line : content.lines) text += (text.empty() ? "" : " / ") + line;
        std::fprintf(stderr, "Notice %s: %s\n", content.title.c_str(), text.c_str());
        return std::make_unique<StderrView>(notice);
    }
};

// The class-wide state of the notices.
struct NoticeClass {
    std::mutex monitor;  // serialises callers that hand a notice to the GUI thread
    // Guards list, cascade, presenter and clock; `tick` is left to the GUI thread instead.
    std::mutex listLock;
    std::vector<std::shared_ptr<Notice>> list;
    NoticeCascade cascade;
    std::shared_ptr<NoticePresenter> presenter;
    QPointer<QTimer> tick;  // GUI thread only
    std::function<time_t()> clock;
    int tickMs = Notice::kTickSeconds * kMillisPerSecond;

    static NoticeClass& instance() {
        static NoticeClass state;
        return state;
    }
};

// Built lazily under listLock, so a notice opened before any setPresenter call gets the
// standard-error presenter, and setPresenter(nullptr) falls back to it again.
std::shared_ptr<NoticePresenter> currentPresenter() {
    NoticeClass& c = NoticeClass::instance();
    std::lock_guard<std::mutex> guard(c.listLock);
    if (!c.presenter) c.presenter = std::make_shared<StderrPresenter>();
    return c.presenter;
}

// The repeating tick, started with the first notice and kept for the rest of the run.
void ensureTick() {
    NoticeClass& c = NoticeClass::instance();
    QCoreApplication* app = QCoreApplication::instance();
    // Without a Qt application there is no tick, so notices with a time never close themselves.
    // tickMs is read only here, so a changed interval applies only to a tick created afterwards.
    if (app == nullptr || c.tick) return;
    auto* timer = new QTimer(app);
    QObject::connect(timer, &QTimer::timeout, [] { Notice::fireTimer(); });
    timer->start(c.tickMs);
    c.tick = timer;
}

}  // namespace

// For example "A\r\n\nB" gives {"A", "B"}; empty text or text made only of line breaks gives no
// lines.
std::vector<std::string> Notice::splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string piece;
    for (const char ch : text) {
        if (ch == '\r' || ch == '\n') {
            if (!piece.empty()) lines.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += ch;
        }
    }
    if (!piece.empty()) lines.push_back(std::move(piece));
    return lines;
}

std::shared_ptr<Notice> Notice::openNotice(const char* text, const char* title, int time, int level,
                                           Callback callback) {
    // Empty text is not rejected: it opens a notice with no lines.
    if (text == nullptr) return nullptr;
    const std::vector<std::string> lines = splitLines(text);
    const std::string titleText = title != nullptr ? title : "";
    if (GuiThread::isCurrent()) return open_notice(lines, titleText, time, level, callback);

    NoticeClass& c = NoticeClass::instance();
    // Only one foreign thread at a time hands work over; capturing locals by reference relies on
    // run returning only after the call is done.
    std::lock_guard<std::mutex> guard(c.monitor);
    std::shared_ptr<Notice> result;
    GuiThread::run([&] { result = open_notice(lines, titleText, time, level, callback); });
    return result;
}

std::shared_ptr<Notice> Notice::openNotice(const char* text, const char* title, int level,
                                           Callback callback) {
    return openNotice(text, title, 0, level, std::move(callback));
}

std::shared_ptr<Notice> Notice::openNotice(const char* text, const char* title, int time,
                                           int level) {
    return openNotice(text, title, time, level, Callback());
}

std::shared_ptr<Notice> Notice::openNotice(const char* text, const char* title, int time) {
    return openNotice(text, title, time, 0);
}

std::shared_ptr<Notice> Notice::openNotice(const char* text, const char* title) {
    return openNotice(text, title, 0, 0);
}

std::shared_ptr<Notice> Notice::open_notice(const std::vector<std::string>& lines,
                                            const std::string& title, int time, int level,
                                            Callback callback) {
    NoticeClass& c = NoticeClass::instance();
    // Fetched once so that measuring and showing use the same presenter even if another is
    // installed meanwhile.
    const std::shared_ptr<NoticePresenter> presenter = currentPresenter();

    std::vector<NoticeSize> sizes;
    sizes.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) sizes.push_back(presenter->measure(lines[i], i == 0));
    const NoticeRect visible = presenter->visibleFrame();

    auto notice = std::make_shared<Notice>();
    {
        std::lock_guard<std::mutex> guard(c.listLock);
        // The cascade restarts when the list is empty; closed notices the tick has not yet removed
        // still count as listed.
        notice->layout_ = noticeLayout(sizes, visible, c.list.empty(), c.cascade);
    }
    // For example, now 1000 and time 30 give 1030; the first tick at or after 1030 closes it, so
    // up to one tick late. A negative time is already past and closes at the next tick.
    notice->autoClose_ = time != 0 ? static_cast<int64_t>(now()) + time : kNever;
    notice->callback_ = std::move(callback);

    NoticeContent content;
    content.lines = lines;
    content.title = title;
    content.level = level;
    content.layout = notice->layout_;
    // The view gets the shared pointer so that its closing can reach windowWillClose; view_ is set
    // under lock_ because close() reads it.
    std::unique_ptr<NoticeView> view = presenter->show(content, notice);
    {
        std::lock_guard<std::mutex> guard(notice->lock_);
        notice->view_ = std::move(view);
    }
    {
        std::lock_guard<std::mutex> guard(c.listLock);
        // Listed only after showing; from here the list holds the owning reference.
        c.list.push_back(notice);
    }
    ensureTick();
    return notice;
}

void Notice::fireTimer() {
    NoticeClass& c = NoticeClass::instance();
    const int64_t current = now();
    std::vector<std::shared_ptr<Notice>> expired;
    std::vector<std::shared_ptr<Notice>> removed;  // released after the lock
    {
        std::lock_guard<std::mutex> guard(c.listLock);
        std::vector<std::shared_ptr<Notice>> kept;
        for (std::shared_ptr<Notice>& notice : c.list) {
            if (notice->closed()) {
                removed.push_back(std::move(notice));
                continue;
            }
            // An expired notice stays listed; once close() marks it closed, a later tick removes
            // it.
            if (current >= notice->auto_close()) expired.push_back(notice);
            kept.push_back(std::move(notice));
        }
        c.list.swap(kept);
    }
    // Closed outside listLock, because close() takes listLock itself.
    for (const std::shared_ptr<Notice>& notice : expired) notice->close();
}

void Notice::setPresenter(std::shared_ptr<NoticePresenter> presenter) {
    NoticeClass& c = NoticeClass::instance();
    std::lock_guard<std::mutex> guard(c.listLock);
    c.presenter = std::move(presenter);
}

size_t Notice::listSize() {
    NoticeClass& c = NoticeClass::instance();
    std::lock_guard<std::mutex> guard(c.listLock);
    return c.list.size();
}

void Notice::windowWillClose() {
    Callback callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A second call does nothing, so each notice's callback is posted at most once.
        if (closed_) return;
        closed_ = true;
        // Copied under the lock and posted outside it.
        callback = callback_;
    }
    // After the current event, as a window's own close handling is still running.
    if (callback) GuiThread::post(std::move(callback));
}

void Notice::close() {
    if (!GuiThread::isCurrent()) {
        const std::shared_ptr<Notice> self = shared_from_this();
        // `self` keeps the notice alive until the GUI thread has run the close.
        GuiThread::run([self] { self->close(); });
        return;
    }
    NoticeClass& c = NoticeClass::instance();
    bool listed = false;
    {
        std::lock_guard<std::mutex> guard(c.listLock);
        listed = std::find_if(c.list.begin(), c.list.end(), [this](const auto& notice) {
                     return notice.get() == this;
                 }) != c.list.end();
    }
    // Not listed: already removed by the tick or by resetForTests, so there is nothing to close.
    if (!listed) return;
    NoticeView* view = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_) return;
        view = view_.get();
    }
    if (view != nullptr) {
        // The view's close is expected to end in windowWillClose, as the standard-error view does;
        // without a view the notice is marked closed directly.
        view->close();
    } else {
        windowWillClose();
    }
}

void Notice::action_ok() {
    close();
}

bool Notice::closed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
}

int64_t Notice::auto_close() const {
    std::lock_guard<std::mutex> guard(lock_);
    return autoClose_;
}

void Notice::setAuto_close(int64_t when) {
    std::lock_guard<std::mutex> guard(lock_);
    autoClose_ = when;
}

Notice::Callback Notice::callback() const {
    std::lock_guard<std::mutex> guard(lock_);
    return callback_;
}

void Notice::setCallback(Callback callback) {
    std::lock_guard<std::mutex> guard(lock_);
    callback_ = std::move(callback);
}

Notice::~Notice() {
    // The window belongs to the GUI thread, whichever thread lets go of the notice last.
    if (!view_) return;
    if (GuiThread::isCurrent()) {
        view_.reset();
        return;
    }
    // Off the GUI thread the view is released from view_ and deleted later on the GUI thread.
    NoticeView* view = view_.release();
    GuiThread::post([view] { delete view; });
}

void Notice::setClockForTests(std::function<time_t()> clock) {
    NoticeClass& c = NoticeClass::instance();
    std::lock_guard<std::mutex> guard(c.listLock);
    c.clock = std::move(clock);
}

void Notice::setTickIntervalForTests(int milliseconds) {
    NoticeClass& c = NoticeClass::instance();
    std::lock_guard<std::mutex> guard(c.listLock);
    c.tickMs = milliseconds;
}

void Notice::resetForTests() {
    NoticeClass& c = NoticeClass::instance();
    std::vector<std::shared_ptr<Notice>> dropped;
    {
        std::lock_guard<std::mutex> guard(c.listLock);
        dropped.swap(c.list);
        c.cascade = NoticeCascade();
    }
    // Deletes the tick through QPointer (a null pointer deletes nothing); the pointer then reads
    // null, so the next notice starts a fresh tick. The dropped notices are released on return.
    delete c.tick.data();
}

time_t Notice::now() {
    NoticeClass& c = NoticeClass::instance();
    std::function<time_t()> clock;
    {
        std::lock_guard<std::mutex> guard(c.listLock);
        // Copied under the lock and called outside it; with no test clock, time() is used.
        clock = c.clock;
    }
    return clock ? clock() : std::time(nullptr);
}
