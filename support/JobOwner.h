// The one owner of an object's background jobs (device moves, settings changes, polls,
// acquisition runs). It starts each job on a thread of its own, so a long job (a 40-second
// calibration) never delays another; it knows which jobs still run; and it lets the object
// end only after they have: closing refuses new jobs and asks the running ones to give up,
// and wait() joins them (on the interface thread it keeps serving their hand-offs meanwhile,
// so a job that waits for the interface thread still ends).
//
// Hand-offs to the interface thread go through the owner: post() drops what arrives after
// the owner is gone, the way the logger's timer change does.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class JobOwner {
  public:
    JobOwner() = default;
    ~JobOwner();  // closes and waits
    JobOwner(const JobOwner&) = delete;
    JobOwner& operator=(const JobOwner&) = delete;

    // Starts `job` on a thread of its own and returns at once; false (the job never runs)
    // once the owner has closed or when no thread could be made.
    bool start(std::function<void()> job);
    // Jobs started and not yet ended (the idle waiter is not one of them).
    size_t active() const;

    // Refuses new jobs from now on and asks the running ones to give up.
    void close();
    // True once the owner has closed: long jobs look at it between their steps.
    bool givingUp() const { return closed_.load(); }

    // When `busy()` is false and no job is active (looked at every `pollMs`), hands `then`
    // to the interface thread. One waiter at a time; it belongs to the owner too.
    void whenIdle(std::function<bool()> busy, int pollMs, std::function<void()> then);

    // Waits until every job and the waiter have ended, and joins their threads.
    void wait();

    // Queues `fn` for the interface thread; dropped if the owner is gone when it would run.
    void post(std::function<void()> fn) const;

  private:
    struct Job {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void reapFinished();  // joins the jobs that have ended

    mutable std::mutex lock_;
    std::list<std::unique_ptr<Job>> jobs_;
    std::thread waiter_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> waiterDone_{true};
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
