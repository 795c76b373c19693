/*
 * Prepares each frame for display. prepared() takes a raw copy from a small recycled pool, finds
 * the converter's top for the frame, and reads the manual cuts rescaled to that top. stretchAs()
 * then sends the samples to the 16-bit, colour or 8-bit stretch according to bpp. process() does
 * both steps at once. begin() keeps the prepared result in current_ for later stretch() calls, so
 * begin() must come first for each frame. lock_ guards the manual cuts and poolLock_ guards the
 * pool, so the two never wait on each other.
 */
#include "app/DisplayPipeline.h"

#include <algorithm>

namespace {
constexpr unsigned kColourBpp = 24;
constexpr unsigned kMonoBpp = 16;
constexpr unsigned kByteTop = 255;
constexpr unsigned kMinDepth = 8;
constexpr unsigned kMaxDepth = 16;
constexpr size_t kPoolSize = 4;  // shown, on its way, at the focus aid, one spare

// The product is taken in 64 bits so a 16-bit cut times a 16-bit top cannot overflow, and the
// result is capped at `to`. For example, cut 2000 from top 4095 to top 255 gives 2000*255/4095 =
// 124.
uint16_t rescaled(unsigned cut, unsigned from, unsigned to) {
    return uint16_t(std::min<uint64_t>(uint64_t(cut) * to / from, to));
}
}  // namespace

// Only 16-bit mono frames use their bit depth, clamped to 8..16. A 12-bit camera gives 4095, and a
// reported depth of 20 gives 65535. Every other bpp, colour included, gives 255.
unsigned DisplayPipeline::topOf(const Frame& frame) {
    if (frame.bpp != kMonoBpp) return kByteTop;
    const unsigned depth = std::clamp(frame.bitDepth, kMinDepth, kMaxDepth);
    return (1U << depth) - 1;
}

void DisplayPipeline::setManualCuts(std::optional<StretchCuts> cuts, unsigned top) {
    const std::lock_guard<std::mutex> hold(lock_);
    manual_ = cuts;
    manualTop_ = top;
}

std::optional<StretchCuts> DisplayPipeline::manualCuts(unsigned top) const {
    const std::lock_guard<std::mutex> hold(lock_);
    // Cuts are returned unchanged when there are none, when no top was recorded with them (0), or
    // when the tops already match.
    if (!manual_ || manualTop_ == 0 || manualTop_ == top) return manual_;
    return StretchCuts{rescaled(manual_->min, manualTop_, top),
                       rescaled(manual_->max, manualTop_, top)};
}

std::shared_ptr<RawFrame> DisplayPipeline::freeCopy() {
    const std::lock_guard<std::mutex> hold(poolLock_);
    for (const std::shared_ptr<RawFrame>& copy : pool_)
        if (copy.use_count() == 1) return copy;
    if (pool_.size() >= kPoolSize) return nullptr;  // all busy: a fresh one, not kept
    pool_.push_back(std::make_shared<RawFrame>());
    return pool_.back();
}

DisplayPipeline::Shown DisplayPipeline::prepared(const Frame& frame) {
    Shown shown;
    // An empty frame leaves raw null, and process() then skips the stretch.
    if (frame.empty()) return shown;
    shown.raw = RawFrame::copyOf(frame, freeCopy());
    shown.request.top = topOf(frame);
    shown.request.rowLength = frame.w;
    shown.request.manual = manualCuts(shown.request.top);
    shown.manual = shown.request.manual.has_value();
    return shown;
}

void DisplayPipeline::stretchAs(uint8_t* data, unsigned bpp, unsigned n, Shown& shown) {
    if (bpp == kMonoBpp)
        shown.cuts = stretch16(reinterpret_cast<uint16_t*>(data), n, shown.request, &shown.levels);
    else if (bpp == kColourBpp)
        shown.cuts = stretchColour(data, n, shown.request, &shown.levels);
    else
        shown.cuts = stretch8(data, n, shown.request, &shown.levels);
}

DisplayPipeline::Shown DisplayPipeline::process(const Frame& frame) {
    Shown shown = prepared(frame);
    if (shown.raw) stretchAs(frame.data, frame.bpp, unsigned(frame.pixels()), shown);
    return shown;
}

void DisplayPipeline::begin(const Frame& frame) {
    current_ = prepared(frame);
}

StretchCuts DisplayPipeline::stretch(uint8_t* data, unsigned bpp, unsigned n) {
    // Uses the request and raw copy that begin() stored in current_.
    stretchAs(data, bpp, n, current_);
    return current_.cuts;
}
