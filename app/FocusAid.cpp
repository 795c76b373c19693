#include "app/FocusAid.h"

#include <chrono>

namespace {
// At most this many measurements a second: the live view keeps the processor it needs.
constexpr auto kInterval = std::chrono::milliseconds(250);
}  // namespace

FocusAid::FocusAid(QObject* parent) : QObject(parent) {
    worker_ = std::thread([this] { work(); });
}

FocusAid::~FocusAid() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void FocusAid::submit(std::shared_ptr<const RawFrame> frame, unsigned top) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        waiting_ = std::move(frame);
        top_ = top;
    }
    wake_.notify_one();
}

void FocusAid::setArea(std::optional<FocusArea> area) {
    const std::lock_guard<std::mutex> hold(lock_);
    area_ = area;
}

void FocusAid::work() {
    std::unique_lock<std::mutex> hold(lock_);
    while (true) {
        wake_.wait(hold, [this] { return stop_ || waiting_; });
        if (stop_) return;
        const auto started = std::chrono::steady_clock::now();
        const std::shared_ptr<const RawFrame> frame = std::move(waiting_);
        waiting_.reset();
        const unsigned top = top_;
        const std::optional<FocusArea> area = area_;
        hold.unlock();
        const FocusFigures whole = measureFocus(frame->frame(), top);
        std::optional<FocusFigures> box;
        if (area) box = measureFocus(frame->frame(), top, area);
        // Queued to this object: dropped if it is gone by then.
        QMetaObject::invokeMethod(
            this, [this, whole, box] { emit measured(whole, box); }, Qt::QueuedConnection);
        hold.lock();
        // Frames handed over meanwhile wait (the newest replacing older ones).
        wake_.wait_until(hold, started + kInterval, [this] { return stop_; });
    }
}
