/*
 * Implements JobOwner. start() gives each job its own thread and a Job record in jobs_, under
 * lock_; the job marks its record done when it returns, and reapFinished() later joins and
 * discards such records. whenIdle() keeps at most one waiter thread, tracked by waiterDone_.
 * post() routes hand-offs through a weak copy of alive_, and the destructor resets alive_ before
 * wait(), so nothing queued afterwards reaches the owner's object. wait() loops until no job is
 * active and the waiter has finished, then joins what is left.
 */
#include "support/JobOwner.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>
#include <system_error>

#include "support/GuiThread.h"
#include "support/Yutil.h"

namespace {

constexpr int kServeMs = 10;  // how long the interface thread serves hand-offs per look

// Serves the interface thread's queue while waiting on it, so that a job blocked in a
// hand-off can finish; elsewhere a short sleep.
void pause() {
    if (GuiThread::isCurrent() && QCoreApplication::instance() != nullptr)
        QCoreApplication::processEvents(QEventLoop::AllEvents, kServeMs);
    else
        Ysleep(kServeMs);
}

}  // namespace

JobOwner::~JobOwner() {
    close();
    {
        // From here on nothing a job hands over may reach the owner's object.
        const std::lock_guard<std::mutex> hold(lock_);
        alive_.reset();
    }
    wait();
}

bool JobOwner::start(std::function<void()> job) {
    if (!job) return false;
    // Ended jobs are joined before lock_ is taken, because reapFinished takes lock_ itself and
    // std::mutex cannot be locked twice by one thread; this also keeps jobs_ from filling with
    // finished records.
    reapFinished();
    const std::lock_guard<std::mutex> hold(lock_);
    if (closed_.load()) return false;
    auto entry = std::make_unique<Job>();
    // The thread gets a raw pointer to its own record; the record stays in jobs_ or in
    // reapFinished's list until the thread is joined, so the pointer outlives the job.
    Job* self = entry.get();
    try {
        entry->thread = std::thread([self, job = std::move(job)] {
            job();
            self->done.store(true);
        });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "JobOwner: cannot start a thread: %s\n", e.what());
        return false;
    }
    jobs_.push_back(std::move(entry));
    return true;
}

size_t JobOwner::active() const {
    const std::lock_guard<std::mutex> hold(lock_);
    size_t running = 0;
    for (const auto& job : jobs_) running += job->done.load() ? 0 : 1;
    return running;
}

void JobOwner::close() {
    closed_.store(true);
}

void JobOwner::whenIdle(std::function<bool()> busy, int pollMs, std::function<void()> then) {
    const std::lock_guard<std::mutex> hold(lock_);
    // A call while a waiter is still running is ignored, and its `then` is dropped.
    if (!waiterDone_.load()) return;
    // The previous waiter has set waiterDone_ as its last step, so this join waits at most for it
    // to exit; waiter_ can then take a new thread.
    if (waiter_.joinable()) waiter_.join();
    waiterDone_.store(false);
    waiter_ = std::thread([this, busy = std::move(busy), pollMs, then = std::move(then)] {
        while (busy() || active() > 0) Ysleep(pollMs);
        post(then);
        waiterDone_.store(true);
    });
}

void JobOwner::reapFinished() {
    std::list<std::unique_ptr<Job>> ended;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if ((*it)->done.load()) {
                ended.push_back(std::move(*it));
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The joins happen after lock_ is released, so callers of start() or active() are not held
    // while these threads exit.
    for (const auto& job : ended) job->thread.join();
}

void JobOwner::wait() {
    while (active() > 0 || !waiterDone_.load()) pause();
    reapFinished();
    const std::lock_guard<std::mutex> hold(lock_);
    if (waiter_.joinable()) waiter_.join();
}

void JobOwner::post(std::function<void()> fn) const {
    if (!fn) return;
    std::weak_ptr<int> alive;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        alive = alive_;
    }
    GuiThread::post([alive, fn = std::move(fn)] {
        // alive is a weak copy taken under lock_; once the destructor resets alive_, functions
        // still in the queue run but find it expired and skip fn.
        if (!alive.expired()) fn();
    });
}
