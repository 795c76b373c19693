/*
 * Simulates one camera behind the SDK's call set: a table of ranged controls, a read-out region, a
 * single-frame exposure state machine and a timed video stream, with pixels made by a FrameSynth
 * from settings gathered at frame time. Every public call except describe() takes mutex_, and all
 * but open() and close() return CAMERA_CLOSED until open() succeeds. One background task in
 * synthesis_ renders pictures ahead, and finishSynthesis() must run before frame_ or the
 * synthesiser's seeing changes and before a picture's pixels are read. Video frames are counted,
 * not rendered, on the clock: queueFrames() turns elapsed frame periods into a capped backlog and
 * counts the overflow as dropped.
 */
#include "SimCamera.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace kolvisim {
namespace {

// Range and starting value of one control; writable false makes setControl refuse it, and
// colourOnly or coolerOnly hide it on a model without colour or a cooler.
struct ControlInfo {
    int64_t min;
    int64_t max;
    int64_t initial;
    bool writable;
    bool colourOnly;
    bool coolerOnly;
};

// Built once on first use; its keys decide which controls exist at all, and setControl clamps
// every written value to min..max.
const std::map<int, ControlInfo>& controlTable() {
    static const std::map<int, ControlInfo> table = {
        {KOLVI_GAIN, {0, 600, 0, true, false, false}},
        {KOLVI_EXPOSURE, {32, 2000000000, 10000, true, false, false}},
        {KOLVI_WB_RED, {1, 99, 52, true, true, false}},
        {KOLVI_WB_BLUE, {1, 99, 95, true, true, false}},
        {KOLVI_OFFSET, {0, 100, 8, true, false, false}},
        {KOLVI_BANDWIDTH, {40, 100, 50, true, false, false}},
        {KOLVI_TEMPERATURE, {-500, 1000, 0, false, false, false}},
        {KOLVI_FLIP, {0, 3, 0, true, false, false}},
        {KOLVI_HARDWARE_BIN, {0, 1, 0, true, false, false}},
        {KOLVI_COOLER_POWER, {0, 100, 0, false, false, true}},
        {KOLVI_TARGET_TEMP, {-40, 30, 0, true, false, true}},
        {KOLVI_COOLER_ON, {0, 1, 0, true, false, true}},
    };
    return table;
}

constexpr int kMaxBin = 4;
// Region widths must be multiples of 8 and heights multiples of 2; the constructor rounds the full
// sensor down to these, so a 1937-pixel-wide sensor starts with a 1936-pixel region.
constexpr int kWidthStep = 8;
constexpr int kHeightStep = 2;
constexpr int kQueueDepth = 2;               // frames the camera holds for a slow reader
constexpr double kReadoutOverhead = 0.0004;  // seconds per frame
// With the overhead above, a 4,000,000-byte frame reads out in 0.0004 + 0.01 = 0.0104 seconds.
constexpr double kBytesPerSecond = 400.0e6;  // USB transfer rate
constexpr double kMicroseconds = 1.0e6;
constexpr double kTenths = 10.0;

// Whether a picture made for `a` is what the camera would read out with `b` (the sensor's
// temperature and the seeing drift slowly: a frame made a frame ago still counts).
bool sameReadout(const FrameSettings& a, const FrameSettings& b) {
    const Region& r = a.region;
    const Region& q = b.region;
    return r.width == q.width && r.height == q.height && r.bin == q.bin && r.startX == q.startX &&
           r.startY == q.startY && a.imageType == b.imageType && a.flipX == b.flipX &&
           a.flipY == b.flipY && a.exposure == b.exposure && a.gain == b.gain &&
           a.offset == b.offset && a.wbRed == b.wbRed && a.wbBlue == b.wbBlue;
}

}  // namespace

// The cooler starts from the model's ambient temperature at the moment of construction.
SimCamera::SimCamera(const CameraSpec& model)
    : model_(model),
      synth_(model),
      seeing_(model.id, model.fwhm),
      cooler_(model.ambient, model.cooler, Clock::now()) {
    // Every control in the table gets a value, even one this model hides, so later reads such as
    // controls_.at(KOLVI_EXPOSURE) always find an entry.
    for (const auto& [id, info] : controlTable()) controls_[id] = info.initial;
    frame_.region.bin = 1;
    // The first region is the whole sensor rounded down to the size steps, centred by
    // centreRegion(), so any leftover column or row is split evenly.
    frame_.region.width = model.width / kWidthStep * kWidthStep;
    frame_.region.height = model.height / kHeightStep * kHeightStep;
    frame_.imageType = KOLVI_IMG_RAW16;
    centreRegion();
}

void SimCamera::describe(KolviCameraInfo* info) const {
    // Zeroing first leaves every field not set below at 0 and gives the name its terminator.
    std::memset(info, 0, sizeof(*info));
    // Copying at most size - 1 bytes keeps the final zero from the memset, so a long model name is
    // cut short rather than left unterminated.
    std::strncpy(info->name, model_.name.c_str(), sizeof(info->name) - 1);
    info->cameraId = model_.id;
    info->maxHeight = model_.height;
    info->maxWidth = model_.width;
    info->isColorCam = model_.color ? 1 : 0;
    for (int b = 1; b <= kMaxBin; ++b) info->supportedBins[b - 1] = b;
    // A mono model lists RAW8, RAW16 and then -1; a colour model lists RAW8, RGB24, RAW16, Y8 and
    // then -1.
    int t = 0;
    info->supportedTypes[t++] = KOLVI_IMG_RAW8;
    if (model_.color) info->supportedTypes[t++] = KOLVI_IMG_RGB24;
    info->supportedTypes[t++] = KOLVI_IMG_RAW16;
    if (model_.color) info->supportedTypes[t++] = KOLVI_IMG_Y8;
    info->supportedTypes[t] = -1;
    info->pixelSize = model_.pixelSize;
    info->isCoolerCam = model_.cooler ? 1 : 0;
    info->isUsb3Host = 1;
    info->isUsb3Camera = 1;
    info->electronsPerAdu = static_cast<float>(synth_.electronsPerAdu(0));
    info->bitDepth = model_.bits;
}

int SimCamera::open() {
    // The injected fault is checked before taking the lock and leaves open_ unchanged.
    if (model_.failOpen) return KOLVI_ERROR_CAMERA_REMOVED;
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    return KOLVI_SUCCESS;
}

int SimCamera::init() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ ? KOLVI_SUCCESS : KOLVI_ERROR_CAMERA_CLOSED;
}

// Closing also ends any capture and exposure; bumping videoRun_ and notifying makes a videoData()
// call waiting on another thread return INVALID_SEQUENCE.
int SimCamera::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    capturing_ = false;
    ++videoRun_;
    exposureState_ = KOLVI_EXP_IDLE;
    videoWake_.notify_all();
    return KOLVI_SUCCESS;
}

// False for an id missing from the table and for a colour or cooler control on a model that lacks
// that feature.
bool SimCamera::knownControl(int control) const {
    const auto it = controlTable().find(control);
    if (it == controlTable().end()) return false;
    if (it->second.colourOnly && !model_.color) return false;
    return !(it->second.coolerOnly && !model_.cooler);
}

int SimCamera::setControl(int control, int64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    // Read-only controls such as temperature and cooler power get the same error as unknown ones.
    if (!knownControl(control) || !controlTable().at(control).writable) {
        return KOLVI_ERROR_INVALID_CONTROL;
    }
    // The refused-control fault is checked only after validity, so an unknown control still
    // reports INVALID_CONTROL.
    if (model_.refused.count(control) != 0) return KOLVI_ERROR_GENERAL;
    const ControlInfo& info = controlTable().at(control);
    // Out-of-range values are clamped, not rejected: gain 700 is stored as 600 and exposure 10 as
    // 32.
    value = std::clamp(value, info.min, info.max);
    controls_[control] = value;
    const auto now = Clock::now();
    // The cooler receives the clamped value, so a target of -50 becomes -40.
    if (control == KOLVI_TARGET_TEMP) cooler_.setTarget(static_cast<double>(value), now);
    if (control == KOLVI_COOLER_ON) cooler_.setOn(value != 0, now);
    return KOLVI_SUCCESS;
}

int SimCamera::getControl(int control, int64_t* value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    if (!knownControl(control)) return KOLVI_ERROR_INVALID_CONTROL;
    const auto now = Clock::now();
    // Temperature is read live and reported in tenths of a degree (12.34 becomes 123); cooler
    // power is read live and rounded; every other control returns its stored value.
    if (control == KOLVI_TEMPERATURE) {
        if (model_.failTemperature) return KOLVI_ERROR_GENERAL;
        *value = std::llround(cooler_.temperature(now) * kTenths);
    } else if (control == KOLVI_COOLER_POWER) {
        *value = std::llround(cooler_.power(now));
    } else {
        *value = controls_[control];
    }
    return KOLVI_SUCCESS;
}

// Centres the region within the binned sensor: a 1936-wide sensor at bin 2 is 968 wide, so an
// 800-wide region starts at (968 - 800) / 2 = 84.
void SimCamera::centreRegion() {
    Region& r = frame_.region;
    r.startX = (model_.width / r.bin - r.width) / 2;
    r.startY = (model_.height / r.bin - r.height) / 2;
}

// Checks run in order (closed, fault, bin, size, type) and nothing changes unless all pass; a
// successful call always re-centres, replacing any earlier setStartPos().
int SimCamera::setROIFormat(int width, int height, int bin, int imageType) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    if (model_.failROI) return KOLVI_ERROR_GENERAL;
    if (bin < 1 || bin > kMaxBin) return KOLVI_ERROR_INVALID_SIZE;
    // Width and height are in binned pixels and must fit the sensor once multiplied by bin; the
    // 64-bit product avoids overflow, and bin 4 with width 488 needs 1952 > 1936 columns and is
    // refused.
    if (width <= 0 || height <= 0 || width % kWidthStep != 0 || height % kHeightStep != 0 ||
        static_cast<int64_t>(width) * bin > model_.width ||
        static_cast<int64_t>(height) * bin > model_.height) {
        return KOLVI_ERROR_INVALID_SIZE;
    }
    const bool colourType = imageType == KOLVI_IMG_RGB24 || imageType == KOLVI_IMG_Y8;
    // Any value from RAW8 to Y8 inclusive counts as a type; the colour-only ones are refused on a
    // mono model.
    const bool knownType = imageType >= KOLVI_IMG_RAW8 && imageType <= KOLVI_IMG_Y8;
    if (!knownType || (colourType && !model_.color)) return KOLVI_ERROR_INVALID_IMGTYPE;
    frame_.region.width = width;
    frame_.region.height = height;
    frame_.region.bin = bin;
    frame_.imageType = imageType;
    centreRegion();
    return KOLVI_SUCCESS;
}

// The origin is in binned pixels and must keep the whole region inside the binned sensor: at bin 2
// on a 1936-wide sensor with an 800-wide region, x may be 0..168.
int SimCamera::setStartPos(int x, int y) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    if (model_.failStartPos) return KOLVI_ERROR_GENERAL;
    Region& r = frame_.region;
    // Wide sums: an origin near INT_MAX must be refused, not wrap.
    if (x < 0 || y < 0 || int64_t{x} + r.width > model_.width / r.bin ||
        int64_t{y} + r.height > model_.height / r.bin) {
        return KOLVI_ERROR_OUT_OF_BOUNDARY;
    }
    r.startX = x;
    r.startY = y;
    return KOLVI_SUCCESS;
}

int SimCamera::getStartPos(int* x, int* y) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    if (model_.failStartPos) return KOLVI_ERROR_GENERAL;
    *x = frame_.region.startX;
    *y = frame_.region.startY;
    return KOLVI_SUCCESS;
}

double SimCamera::exposureControlSeconds() const {
    // The exposure control is in microseconds, so the initial 10000 gives 0.01 seconds.
    return static_cast<double>(controls_.at(KOLVI_EXPOSURE)) / kMicroseconds;
}

double SimCamera::readoutSeconds() const {
    return kReadoutOverhead + static_cast<double>(FrameSynth::frameBytes(frame_)) / kBytesPerSecond;
}

// Video runs no faster than the longer of exposure and read-out: a 0.01 s exposure with a 0.0104 s
// read-out gives a 0.0104 s period.
double SimCamera::framePeriod() const {
    return std::max(exposureControlSeconds(), readoutSeconds());
}

// Copies the controls into frame_ at frame time; FLIP bit 0 mirrors X and bit 1 mirrors Y, so 3
// flips both, and temperature and seeing are sampled at this instant.
void SimCamera::fillFrameSettings(double exposure) {
    frame_.exposure = exposure;
    frame_.gain = static_cast<int>(controls_[KOLVI_GAIN]);
    frame_.offset = static_cast<int>(controls_[KOLVI_OFFSET]);
    frame_.wbRed = static_cast<int>(controls_[KOLVI_WB_RED]);
    frame_.wbBlue = static_cast<int>(controls_[KOLVI_WB_BLUE]);
    frame_.flipX = (controls_[KOLVI_FLIP] & 1) != 0;
    frame_.flipY = (controls_[KOLVI_FLIP] & 2) != 0;
    const Clock::time_point now = Clock::now();
    frame_.temperature = cooler_.temperature(now);
    synth_.setFwhm(seeing_.fwhm(now));
}

// Refused during video or while an exposure is working; a finished exposure that was never read
// may be restarted, which discards it.
int SimCamera::startExposure() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    if (capturing_) return KOLVI_ERROR_VIDEO_MODE_ACTIVE;
    if (exposureState_ == KOLVI_EXP_WORKING) return KOLVI_ERROR_EXPOSURE_IN_PROGRESS;
    // The length is latched from the control now, so changing the exposure control later does not
    // alter this exposure.
    exposureSeconds_ = exposureControlSeconds();
    exposureStart_ = Clock::now();
    exposureState_ = KOLVI_EXP_WORKING;
    finishSynthesis();  // the synthesiser's settings change only while it rests
    fillFrameSettings(exposureSeconds_);
    synthesiseAhead(&exposed_);
    return KOLVI_SUCCESS;
}

// After finishSynthesis(): the synthesiser rests, and frame_ holds the picture's settings.
void SimCamera::synthesiseAhead(Picture* picture) {
    // The picture keeps its own copy of frame_, so later changes to frame_ do not reach a render
    // already under way.
    picture->settings = frame_;
    picture->pixels.resize(FrameSynth::frameBytes(frame_));
    picture->ready = true;
    // The task holds this and the Picture pointer, so the picture must outlive the task; exposed_
    // and nextVideo_ are members waited on by finishSynthesis().
    auto work = [this, picture] { synth_.synthesise(picture->settings, picture->pixels.data()); };
    try {
        // Callers run finishSynthesis() first, so the future replaced here holds no unfinished
        // work.
        synthesis_ = std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        // The render then happens here, still under the lock, before the call returns.
        work();  // no thread to be had: the picture is made now instead
    }
}

// One synthesiser makes every picture: each use waits for the picture being made.
void SimCamera::finishSynthesis() {
    // get() also rethrows an exception thrown by the task; afterwards valid() is false, so a
    // second call returns at once.
    if (synthesis_.valid()) synthesis_.get();
}

int SimCamera::exposureStatus(int* status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    if (exposureState_ == KOLVI_EXP_WORKING && !model_.stuckExposure) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - exposureStart_).count();
        if (elapsed >= exposureSeconds_) {
            exposureState_ = model_.failExposure ? KOLVI_EXP_FAILED : KOLVI_EXP_SUCCESS;
        }
    }
    *status = exposureState_;
    return KOLVI_SUCCESS;
}

int SimCamera::stopExposure() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    if (model_.failStop) return KOLVI_ERROR_GENERAL;
    // A working or failed exposure returns to idle, but a finished SUCCESS is kept so its data can
    // still be read.
    if (exposureState_ != KOLVI_EXP_SUCCESS) exposureState_ = KOLVI_EXP_IDLE;
    return KOLVI_SUCCESS;
}

// Only after SUCCESS, into a buffer at least the picture's size; it waits for the background
// render, copies, and returns to idle, so a second read gets INVALID_SEQUENCE.
int SimCamera::dataAfterExposure(unsigned char* buffer, long size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    if (model_.failRead) return KOLVI_ERROR_GENERAL;
    if (exposureState_ != KOLVI_EXP_SUCCESS) return KOLVI_ERROR_INVALID_SEQUENCE;
    // A negative size is tested before the cast to size_t so it cannot wrap into a huge value.
    if (buffer == nullptr || size < 0 || static_cast<size_t>(size) < exposed_.pixels.size()) {
        return KOLVI_ERROR_BUFFER_TOO_SMALL;
    }
    finishSynthesis();
    std::memcpy(buffer, exposed_.pixels.data(), exposed_.pixels.size());
    exposureState_ = KOLVI_EXP_IDLE;
    return KOLVI_SUCCESS;
}

int SimCamera::startVideo() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    if (model_.failStartVideo) return KOLVI_ERROR_GENERAL;
    if (exposureState_ == KOLVI_EXP_WORKING) return KOLVI_ERROR_EXPOSURE_IN_PROGRESS;
    // A second start while capturing succeeds without resetting the counters or the frame clock.
    if (capturing_) return KOLVI_SUCCESS;
    capturing_ = true;
    nextVideo_.ready = false;
    ++videoRun_;
    queued_ = 0;
    dropped_ = 0;
    // The first frame becomes due one full period after the start.
    nextFrame_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(framePeriod()));
    return KOLVI_SUCCESS;
}

// Example: with a 0.1 s period and now 0.25 s past nextFrame_, frames = 2 + 1 = 3 and nextFrame_
// moves 0.3 s on; one frame already queued makes 4 waiting, so 2 are dropped and 2 stay queued.
void SimCamera::queueFrames(Clock::time_point now) {
    if (model_.noVideo || now < nextFrame_) return;
    const double period = framePeriod();
    const double late = std::chrono::duration<double>(now - nextFrame_).count();
    const auto frames = static_cast<int64_t>(late / period) + 1;
    nextFrame_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(period * static_cast<double>(frames)));
    const int64_t waiting = queued_ + frames;
    if (waiting > kQueueDepth) dropped_ += static_cast<int>(waiting - kQueueDepth);
    queued_ = static_cast<int>(std::min<int64_t>(waiting, kQueueDepth));
}

// Waits up to waitMs (a negative wait counts as 0) for a queued frame; the buffer size is checked
// only once a frame is ready, and a too-small buffer leaves that frame queued.
int SimCamera::videoData(unsigned char* buffer, long size, int waitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    if (!capturing_) return KOLVI_ERROR_INVALID_SEQUENCE;
    // Remembering the run lets the wait notice a stop, or a stop and restart, made while the lock
    // was released.
    const uint64_t run = videoRun_;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    for (;;) {
        const auto now = Clock::now();
        queueFrames(now);
        if (queued_ > 0) {
            if (buffer == nullptr || size < 0 ||
                static_cast<size_t>(size) < FrameSynth::frameBytes(frame_)) {
                return KOLVI_ERROR_BUFFER_TOO_SMALL;
            }
            --queued_;
            finishSynthesis();
            // The frame takes the controls as they are at read time, not at the time it became
            // due.
            fillFrameSettings(exposureControlSeconds());
            const Picture& next = nextVideo_;
            // The frame made ahead is used only if it was made for the same read-out and size;
            // otherwise this frame is rendered now, straight into the caller's buffer.
            if (next.ready && sameReadout(next.settings, frame_) &&
                next.pixels.size() == FrameSynth::frameBytes(frame_)) {
                std::memcpy(buffer, next.pixels.data(), next.pixels.size());
            } else {
                synth_.synthesise(frame_, buffer);
            }
            // Starts the next frame in the background with the settings just used, so a steady
            // stream is a copy per read.
            synthesiseAhead(&nextVideo_);
            return KOLVI_SUCCESS;
        }
        if (now >= deadline) return KOLVI_ERROR_TIMEOUT;
        // Sleeps until the next frame is due or the deadline, whichever is first; with the
        // no-video fault only the deadline, and an early wake-up just loops.
        const auto wake = model_.noVideo ? deadline : std::min(nextFrame_, deadline);
        videoWake_.wait_until(lock, wake);
        // Returns INVALID_SEQUENCE if capture was stopped or restarted, or the camera closed,
        // while the lock was released.
        if (!capturing_ || videoRun_ != run || !open_) return KOLVI_ERROR_INVALID_SEQUENCE;
    }
}

int SimCamera::droppedFrames(int* count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    *count = dropped_;
    return KOLVI_SUCCESS;
}

int SimCamera::stopVideo() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return KOLVI_ERROR_CAMERA_CLOSED;
    if (model_.failStopVideo) return KOLVI_ERROR_GENERAL;
    capturing_ = false;
    // Clearing ready and bumping videoRun_ keep a later run from reusing this run's frame and wake
    // any videoData() waiter.
    nextVideo_.ready = false;
    ++videoRun_;
    videoWake_.notify_all();
    return KOLVI_SUCCESS;
}

}  // namespace kolvisim
