#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/RawFrame.h"
#include "app/Stretch.h"
#include "devices/Frame.h"

// What the acquisition thread does to a frame before it is shown: keeps a raw copy, takes
// the display statistics and stretches the frame in place, with automatic cuts or with
// the cuts the user chose, which hold for every frame until automatic ones are asked for.
class DisplayPipeline {
  public:
    struct Shown {
        StretchCuts cuts{0, 0};  // the cuts the frame was stretched with
        bool manual = false;
        FrameLevels levels;
        std::shared_ptr<const RawFrame> raw;  // the frame as it came
        StretchRequest request;               // what the stretch is asked for
    };

    // Stretches `frame` in place (interface thread, while no acquisition runs).
    Shown process(const Frame& frame);

    // The same in steps, for the acquisition thread, whose scaling operations stretch the
    // samples: begin() keeps the raw copy and the request for the frame (its cuts and
    // converter's top), stretch() stretches samples of `bpp` bits in place as asked and
    // keeps the cuts and the display's statistics, shown() is the result.
    void begin(const Frame& frame);
    StretchCuts stretch(uint8_t* data, unsigned bpp, unsigned n);
    const Shown& shown() const { return current_; }

    // Cuts in the samples of a frame whose converter's top is `top`; frames of another
    // top (8-bit video after 16-bit exposures) get them scaled to theirs. None: automatic.
    void setManualCuts(std::optional<StretchCuts> cuts, unsigned top);
    std::optional<StretchCuts> manualCuts(unsigned top) const;

    // The converter's top in the samples of `frame`.
    static unsigned topOf(const Frame& frame);

  private:
    std::shared_ptr<RawFrame> freeCopy();
    Shown prepared(const Frame& frame);
    static void stretchAs(uint8_t* data, unsigned bpp, unsigned n, Shown& shown);

    Shown current_;  // the acquisition thread's frame

    mutable std::mutex lock_;
    std::mutex poolLock_;
    std::optional<StretchCuts> manual_;
    unsigned manualTop_ = 0;
    // Copies recycled once the display and the focus aid have let go of them, so that
    // video does not allocate a frame's worth of memory for every frame.
    std::vector<std::shared_ptr<RawFrame>> pool_;
};
