#pragma once

#include <QObject>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/FocusMeasure.h"
#include "app/RawFrame.h"

// Measures focus on a thread of its own, so that the live view never waits for it: a
// frame handed over while the last one is still measured replaces any frame waiting, and
// the frames between are skipped. Results arrive on the interface thread.
class FocusAid : public QObject {
    Q_OBJECT
  public:
    explicit FocusAid(QObject* parent = nullptr);
    ~FocusAid() override;
    FocusAid(const FocusAid&) = delete;
    FocusAid& operator=(const FocusAid&) = delete;

    // Any thread. `top` is the converter's top in the frame's samples.
    void submit(std::shared_ptr<const RawFrame> frame, unsigned top);
    // The box (image pixels) measured on its own beside the whole frame; none: no box.
    void setArea(std::optional<FocusArea> area);

  signals:
    // The whole frame, and the box when one is set.
    void measured(FocusFigures frame, std::optional<FocusFigures> box);

  private:
    void work();

    std::mutex lock_;
    std::condition_variable wake_;
    std::shared_ptr<const RawFrame> waiting_;
    unsigned top_ = 0;
    std::optional<FocusArea> area_;
    bool stop_ = false;
    std::thread worker_;
};
