/*
 * A camera object that keeps the settings, region geometry, image buffer and last frame, and
 * drives a CameraLink one exchange at a time under a recursive lock. Settings are stored even
 * while closed and sent again by open through applyStoredSettings. expose sizes the buffer and
 * records the geometry of the fill before it starts, polls status in sleeps short enough to notice
 * stopExposure, then reads into the buffer and publishes frame_. Video runs startVideo, getVideo
 * repeatedly and stopVideo, timing frames from dateNs_. Each result passes through checked, which
 * drops the handle when the link says the camera is gone.
 */
#include "devices/Kolvi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "devices/CameraLink.h"
#include "devices/KolviCamera2.h"
#include "support/Yutil.h"

namespace {

// setExpTime keeps the exposure within 32 us to 2,000,000,000 us (2000 s).
constexpr int64_t kMinExposureUs = 32;
constexpr int64_t kMaxExposureUs = 2000000000;
constexpr double kMicro = 1.0e-6;
constexpr double kMega = 1.0e6;
constexpr int kWidthStep = 8;
// A raw reading of 235 becomes 23.5 degrees.
constexpr float kTemperatureScale = 10.0F;  // control 8 counts tenths of a degree

// Exposure polling and video waits, in seconds.
constexpr double kExposeGrace = 2.0;  // beyond the exposure time
// The poll pause is the exposure time still left, clamped to these bounds. For 1.2 s it is 0.35 s
// at first, then 0.02 s once the end has passed.
constexpr double kPollMin = 0.02;
constexpr double kPollMax = 0.35;
// sleepUnlessStopped never sleeps longer than this in one step.
constexpr double kStopSlice = 0.02;  // a stop request is seen within this
// The link may block this long for a video frame; getVideo sleeps kVideoIdleSleep when the next
// frame is already overdue.
constexpr int kVideoWaitMs = 350;    // the device's wait for a frame
constexpr double kVideoIdleSleep = 0.35;
// updateFps weights the old rate by exp(-3 x the longer of the interval and the exposure time).
constexpr double kFpsDecay = 3.0;
constexpr double kMinInterval = 1.0e-6;  // keeps the frame rate finite

// A server that claims more cameras than this is not believed beyond it.
constexpr int kMaxScan = 64;

// Status values compared with what the link's readExposureStatus writes.
constexpr int kStatusExposing = KOLVI_EXP_WORKING;
constexpr int kStatusReady = KOLVI_EXP_SUCCESS;

// Only its address is used: it is printed as the class's identity in the class trace line.
const char kClassTag = 0;  // stands for the class in the class's own trace line

// Rounded to whole milliseconds; zero or negative seconds skip the call.
void sleepSeconds(double seconds) {
    if (seconds > 0.0) Ysleep(static_cast<int>(std::lround(seconds * 1000.0)));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An origin limited to 0..(size - extent); wide arithmetic, so no input overflows.
int limitOrigin(int origin, int size, int extent) {
    // Example: origin 900, size 1280, extent 512 gives highest 768, so 768. A negative origin
    // gives 0, and an extent larger than the size makes highest negative, which also gives 0.
    const int64_t highest = static_cast<int64_t>(size) - extent;
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(origin, highest)));
}

int64_t toNs(Kolvi::Date date) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Class operations

void Kolvi::initializeClass() {
    // Runs once per process, even when several threads construct or scan at the same time. The SDK
    // version goes to stdout and the class line to stderr.
    static std::once_flag once;
    std::call_once(once, [] {
        std::fprintf(stderr, "%s:%p\n", "+[Kolvi initialize]",
                     static_cast<const void*>(&kClassTag));
        std::printf("Kolvi-SDK-Version= %s\n", KolviGetSDKVersion());
        std::fflush(stdout);
    });
}

// Same as the two-argument scan with the status discarded.
std::vector<KolviDescription> Kolvi::scan(Orvik* server) {
    int status = 0;
    return scan(server, &status);
}

// The no-op deleter lets the temporary link share the caller's server without deleting it. A null
// server gives the SDK link.
std::vector<KolviDescription> Kolvi::scan(Orvik* server, int* status) {
    initializeClass();
    const std::unique_ptr<CameraLink> link =
        CameraLink::over(std::shared_ptr<Orvik>(server, [](Orvik*) {}));
    return scan(*link, status);
}

// A count that comes back with a non-zero status gives an empty list, with that status left in
// *status. The count is capped at kMaxScan, and a count of zero or below leaves the loop empty.
std::vector<KolviDescription> Kolvi::scan(CameraLink& link, int* status) {
    int found = 0;
    *status = link.countCameras(&found);
    if (*status != 0) {
        std::fprintf(stderr, "%s: status %d instead of a camera count\n", "+[Kolvi scan:]",
                     *status);
        return {};
    }
    const int count = std::min(found, kMaxScan);
    std::vector<KolviDescription> cameras;
    for (int i = 0; i < count; ++i) {
        CameraInfo info;
        link.describeCamera(i, &info);
        KolviDescription d;
        d.name = info.name;
        d.maxWidth = info.maxWidth;
        d.maxHeight = info.maxHeight;
        d.isCoolerCam = info.hasCooler ? 1U : 0U;
        d.isColorCam = info.isColor ? 1U : 0U;
        cameras.push_back(d);
    }
    return cameras;
}

// Returns null for any other code, which tells describeError to try the next table.
const char* Kolvi::errorString(int code) {
    switch (code) {
        case kErrError:
            return "Orvik/Kolvi: error";
        case kErrInvalidDevice:
            return "Orvik/Kolvi: invalid device";
        case kErrNotFound:
            return "Orvik/Kolvi: device not found";
        case kErrOpenFailed:
            return "Orvik/Kolvi: device open failed";
        case kErrInvalidMode:
            return "Orvik/Kolvi: invalid mode";
        case kErrROI:
            return "Orvik/Kolvi: setting ROI failed";
        case kErrTemperature:
            return "Orvik/Kolvi: reading temperature sensor failed";
        case kErrNoData:
            return "Orvik/Kolvi: no data from camera";
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// Creation, open and close

Kolvi::Kolvi(Orvik* server) : Kolvi(std::shared_ptr<Orvik>(server, [](Orvik*) {})) {}

// The link runs over server_, or the SDK when it is null.
Kolvi::Kolvi(std::shared_ptr<Orvik> server)
    : server_(std::move(server)), link_(CameraLink::over(server_)) {
    initializeClass();
    std::fprintf(stderr, "%s(%p)\n", "-[Kolvi initWithServer:]", static_cast<void*>(server_.get()));
}

// Uses the given link with no server, which is how a fake link is put under the class.
Kolvi::Kolvi(std::unique_ptr<CameraLink> link) : link_(std::move(link)) {
    initializeClass();
    std::fprintf(stderr, "%s(%p)\n", "-[Kolvi initWithServer:]", static_cast<void*>(nullptr));
}

Kolvi::~Kolvi() = default;

// If this device is already open, nothing changes. An openCamera failure returns its code
// unchanged. A sensor that does not fit is closed again and answered with kErrInvalidDevice. On
// success the geometry starts at the full sensor and the stored settings are sent, and a setting
// that fails there does not fail the open.
int Kolvi::open() {
    std::fprintf(stderr, "%s(): device=%d, handle=%d\n", "-[Kolvi open]", device_, handle_.load());
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (handle_.load() == device_) return 0;
    CameraInfo info;
    const int rc = link_->openCamera(device_, &info);
    if (rc != 0) return rc;
    if (!sensorFits(info.maxWidth, info.maxHeight)) {
        link_->closeCamera();
        return kErrInvalidDevice;
    }
    handle_ = device_;
    wmax_ = static_cast<int>(info.maxWidth);
    hmax_ = static_cast<int>(info.maxHeight);
    w_ = static_cast<unsigned>(wmax_.load());
    h_ = static_cast<unsigned>(hmax_.load());
    isColor_ = info.isColor;
    bayerPattern_ = info.bayerPattern;
    hasCooler_ = info.hasCooler;
    bitDepth_ = static_cast<unsigned>(std::max(0, info.bitDepth));
    applyStoredSettings();
    return 0;
}

// Refuses negative sides, sides above kMaxSide, and any sensor whose full frame at 3 bytes a pixel
// would exceed kMaxFrameBytes. For example, 4144 x 2822 needs 35,083,104 bytes at 24 bits.
bool Kolvi::sensorFits(int64_t width, int64_t height) const {
    constexpr uint64_t kLargestPixel = 3;  // bytes of a 24-bit pixel
    if (width < 0 || height < 0 || width > kMaxSide || height > kMaxSide) {
        std::fprintf(stderr, "%s: sensor %lldx%lld refused\n", "-[Kolvi open]",
                     static_cast<long long>(width), static_cast<long long>(height));
        return false;
    }
    const uint64_t largest = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (largest * kLargestPixel > kMaxFrameBytes) {
        std::fprintf(stderr, "%s: sensor %lldx%lld refused\n", "-[Kolvi open]",
                     static_cast<long long>(width), static_cast<long long>(height));
        return false;
    }
    return true;
}

// The code is returned unchanged. Its only side effect is to drop the handle when the link reports
// the camera gone.
int Kolvi::checked(int rc) {
    if (rc != 0 && isOpen() && link_->gone(rc)) {
        // Only the handle: the buffer may be in use by an exposure on another thread.
        std::fprintf(stderr, "%s:%p: camera gone (%d)\n", "-[Kolvi close]",
                     static_cast<void*>(this), rc);
        closeHandle();
    }
    return rc;
}

// Stops at the first setting the camera refuses, so any later ones stay unsent. The cooler is only
// touched with a cooler present, and white balance only on a colour camera.
void Kolvi::applyStoredSettings() {
    if (hasCooler_ && setTemp(setpoint_, true) != 0) return;
    if (setExpTime(exptime_) != 0) return;
    if (setGain(gain_) != 0) return;
    if (setOffset(offset_) != 0) return;
    if (isColor_) setWhiteBalanceRed(wbred_, wblue_);
}

// Dropping the handle first means open cannot take its early return, so the camera is always
// opened afresh.
int Kolvi::reopen() {
    std::fprintf(stderr, "%s:%p: handle=%d\n", "-[Kolvi reopen]", static_cast<void*>(this),
                 handle_.load());
    std::lock_guard<std::recursive_mutex> lock(lock_);
    closeHandle();
    return open();
}

// Does nothing when already closed, so a repeated close or a gone camera is handled once.
void Kolvi::closeHandle() {
    if (!isOpen()) return;
    link_->closeCamera();
    handle_ = -1;
}

// Swapping with an empty vector releases the memory, which resize or clear would keep. Both
// records are emptied because they point into that buffer.
void Kolvi::close() {
    std::fprintf(stderr, "%s:%p: handle=%d\n", "-[Kolvi close]", static_cast<void*>(this),
                 handle_.load());
    closeHandle();
    std::vector<uint16_t>().swap(buffer_);
    bufferBytes_ = 0;
    frame_ = Frame{};
    videoFill_ = Frame{};
}

// ---------------------------------------------------------------------------------------
// Settings

int Kolvi::setExpTime(float seconds) {
    // The time is stored even while closed. When open it is rounded to microseconds and clamped,
    // and the stored value takes the sent one. For example, 1.2 s sends 1,200,000; 0.00001 s
    // clamps to 32 and is stored as 0.000032; NaN sends 32.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    exptime_ = seconds;
    if (!isOpen()) return 0;
    double us = std::floor(static_cast<double>(seconds) * kMega + 0.5);
    if (std::isnan(us)) us = kMinExposureUs;
    const auto sent = static_cast<int64_t>(
        std::clamp(us, static_cast<double>(kMinExposureUs), static_cast<double>(kMaxExposureUs)));
    exptime_ = static_cast<float>(static_cast<double>(sent) * kMicro);
    return checked(link_->setControl(KOLVI_EXPOSURE, sent)) != 0 ? kErrError : 0;
}

// The value is clamped to 0..kGainMax and kept for the next open even when closed.
int Kolvi::setGain(int gain) {
    std::fprintf(stderr, "%s(%d)\n", "-[Kolvi setGain:]", gain);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    gain_ = std::clamp(gain, 0, kGainMax);
    if (!isOpen()) return 0;
    return checked(link_->setControl(KOLVI_GAIN, gain_)) != 0 ? kErrError : 0;
}

int Kolvi::setOffset(int offset) {
    std::fprintf(stderr, "%s(%d)\n", "-[Kolvi setOffset:]", offset);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    offset_ = std::clamp(offset, 0, kOffsetMax);
    if (!isOpen()) return 0;
    return checked(link_->setControl(KOLVI_OFFSET, offset_)) != 0 ? kErrError : 0;
}

// Packed as bit 0 horizontal and bit 1 vertical, so x = 1, y = 1 sends 3; describeFill reads the
// same bits back. While closed nothing is stored.
int Kolvi::setFlipX(int x, int y) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!isOpen()) return 0;
    const int64_t flip = static_cast<int64_t>(x) + 2 * static_cast<int64_t>(y);
    flip_ = static_cast<int>(flip);
    return checked(link_->setControl(KOLVI_FLIP, flip)) != 0 ? kErrError : 0;
}

// The hardware bin control always gets 1, and the bin itself reaches the camera through setRegion
// in setGeometry.
int Kolvi::setBinning(int bin) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    bin_ = bin;
    if (isOpen() && checked(link_->setControl(KOLVI_HARDWARE_BIN, 1)) != 0) return kErrError;
    return setGeometry(winMode_);
}

// Redoes the geometry because the image type and frame size follow from the depth.
int Kolvi::setBPP(int bpp) {
    std::fprintf(stderr, "%s(%d)\n", "-[Kolvi setBPP:]", bpp);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    bpp_ = static_cast<unsigned>(bpp);
    return setGeometry(winMode_);
}

// The origin is limited with the requested width, not the clamped one. For example, sensor 1280, x
// = 1000, width 512 gives x = 768.
int Kolvi::setWindowX(int x, int y, int width, int height) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const int wmax = wmax_;
    const int hmax = hmax_;
    // Until the sensor size is known the window is kept as asked.
    winW_ = wmax > 0 ? std::clamp(width, 0, wmax) : width;
    winH_ = hmax > 0 ? std::clamp(height, 0, hmax) : height;
    winX_ = wmax > 0 ? limitOrigin(x, wmax, width) : x;
    winY_ = hmax > 0 ? limitOrigin(y, hmax, height) : y;
    return setGeometry(true);
}

// A bin below 1 counts as 1.
int Kolvi::effectiveBin() const {
    return std::max(1, bin_.load());
}

// Colour: 8 bits gives Y8, 16 gives RAW16, anything else RGB24. Mono: 8 gives RAW8, anything else
// RAW16.
int Kolvi::imageType() const {
    // A colour camera at 16 bits delivers its raw colour-filter mosaic.
    if (isColor_) return bpp_ == 8 ? KOLVI_IMG_Y8 : bpp_ == 16 ? KOLVI_IMG_RAW16 : KOLVI_IMG_RGB24;
    return bpp_ == 8 ? KOLVI_IMG_RAW8 : KOLVI_IMG_RAW16;
}

// The region is divided by the bin, then the width is rounded down to a multiple of 8 and the
// height to an even number. For example, a 1000 x 751 window at bin 2 gives 496 x 374. The size is
// stored even while closed. In window mode the start sent is the window origin over the bin; for
// the full frame it is read back from the camera.
int Kolvi::setGeometry(bool windowMode) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    winMode_ = windowMode;
    const int bin = effectiveBin();
    const int width = std::max(0, (windowMode ? winW_.load() : wmax_.load()) / bin);
    const int height = std::max(0, (windowMode ? winH_.load() : hmax_.load()) / bin);
    w_ = static_cast<unsigned>(width - width % kWidthStep);
    h_ = static_cast<unsigned>(height - height % 2);
    if (!isOpen()) return 0;

    const int w = static_cast<int>(w_.load());
    const int h = static_cast<int>(h_.load());
    const bool regionRefused = checked(link_->setRegion(w, h, bin, imageType())) != 0;
    if (windowMode) {
        // The start is recorded before the refusal check, so it follows the request even when the
        // region was refused.
        startX_ = winX_ / bin;
        startY_ = winY_ / bin;
        if (regionRefused) return kErrError;
        if (checked(link_->setStartPos(startX_, startY_)) != 0) return kErrError;
    } else {
        if (regionRefused) return kErrError;
        int x = 0;
        int y = 0;
        if (checked(link_->getStartPos(&x, &y)) != 0) return kErrError;
        startX_ = x;
        startY_ = y;
    }
    return link_->settleRegion() != 0 ? kErrError : 0;
}

int Kolvi::setTemp(float degrees, bool on) {
    std::fprintf(stderr, "%s(%.1f,%d)\n", "-[Kolvi setTemp:cooler:]", static_cast<double>(degrees),
                 on ? 1 : 0);
    if (!hasCooler_) return 0;
    if (!std::isfinite(degrees)) return kErrError;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (on) setpoint_ = degrees;
    cooler_ = on;
    if (!isOpen()) return 0;
    const auto target = static_cast<int64_t>(std::floor(static_cast<double>(degrees) + 0.5));
    if (checked(link_->setControl(KOLVI_TARGET_TEMP, target)) != 0) return kErrError;
    if (checked(link_->setControl(KOLVI_COOLER_ON, on ? 1 : 0)) != 0) return kErrError;
    return 0;
}

// The returned code reflects the last read made, so a failed temperature read followed by a good
// power read still returns 0.
int Kolvi::updateTemp() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!isOpen()) return 0;
    int64_t value = 0;
    int last = checked(link_->getControl(KOLVI_TEMPERATURE, &value));
    if (last == 0) temperature_ = static_cast<float>(value) / kTemperatureScale;
    if (hasCooler_) {
        last = checked(link_->getControl(KOLVI_COOLER_POWER, &value));
        if (last == 0) percent_ = static_cast<float>(value);
    }
    return last != 0 ? kErrTemperature : 0;
}

// Only a colour camera keeps or sends white balance. Both values are clamped and stored before the
// lock, and sent only when open.
int Kolvi::setWhiteBalanceRed(int red, int blue) {
    std::fprintf(stderr, "%s(%d,%d)\n", "-[Kolvi setWhiteBalanceRed:blue:]", red, blue);
    if (!isColor_) return 0;
    wbred_ = std::clamp(red, kWhiteBalanceMin, kWhiteBalanceMax);
    wblue_ = std::clamp(blue, kWhiteBalanceMin, kWhiteBalanceMax);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!isOpen()) return 0;
    if (checked(link_->setControl(KOLVI_WB_RED, wbred_)) != 0) return kErrError;
    if (checked(link_->setControl(KOLVI_WB_BLUE, wblue_)) != 0) return kErrError;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Image buffer

size_t Kolvi::frameBytes() const {
    // Computed in 64 bits with whole bytes per pixel, so a depth of 12 counts as 1 byte. For
    // example, 1280 x 1024 at 16 bits is 2,621,440 bytes.
    return static_cast<size_t>(uint64_t{h_.load()} * w_.load() * (bpp_.load() / 8U));
}

void Kolvi::sizeBuffer(size_t bytes) {
    // The buffer is made of 16-bit words, so the size rounds up: 5 bytes need 3 words.
    buffer_.resize((bytes + 1) / 2);
    bufferBytes_ = bytes;
}

// The record takes the current geometry and points into the buffer. It comes back empty when the
// depth is under 8 bits or the image would not fit in the smaller of the requested bytes and the
// buffer. Only a colour camera at 16 bits gets a mosaic pattern, since that mode is its raw
// mosaic.
Frame Kolvi::describeFill(size_t bytes, Date start) const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    Frame f;
    f.bpp = bpp_;
    f.w = w_;
    f.h = h_;
    // Never more than the buffer holds, whatever the geometry says.
    const size_t pixelBytes = f.bpp / 8U;
    const size_t held = std::min(bytes, buffer_.size() * 2);
    if (pixelBytes == 0 || size_t(f.w) * f.h * pixelBytes > held) return Frame{};
    f.bytes = size_t(f.w) * f.h * pixelBytes;
    f.data = reinterpret_cast<uint8_t*>(const_cast<uint16_t*>(buffer_.data()));
    f.bitDepth = bitDepth_;
    f.bin = std::max(1, bin_.load());
    f.startX = startX_;
    f.startY = startY_;
    f.flipX = (flip_ & 1) != 0;
    f.flipY = (flip_ & 2) != 0;
    if (isColor_ && f.bpp == 16) f.bayerPattern = bayerPattern_;
    f.start = start;
    return f;
}

// A copy of the record, but its data still points into the camera's buffer.
Frame Kolvi::frame() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return frame_;
}

// At 24 bits it swaps the first and third byte of each pixel, but only when asked: expose asks and
// video does not. At 16 bits with a 12-bit sensor each sample moves down 4 bits, so 0xFFF0 becomes
// 0x0FFF. Other formats stay as they are.
void Kolvi::postProcess(const Frame& frame, bool swapColour) {
    if (frame.empty()) return;
    const size_t pixels = frame.pixels();
    if (frame.bpp == 24 && swapColour) {
        uint8_t* p = frame.data;
        for (size_t i = 0; i < pixels; ++i, p += 3) std::swap(p[0], p[2]);
    } else if (frame.bpp == 16 && frame.bitDepth == 12) {
        uint16_t* s = frame.samples();
        for (size_t i = 0; i < pixels; ++i) s[i] = static_cast<uint16_t>(s[i] >> 4);
    }
}

// ---------------------------------------------------------------------------------------
// Single exposure

bool Kolvi::readExposureStatus(int* status) {
    // True only while the status says exposing; a path that cannot tell leaves the caller's value
    // in place.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    link_->readExposureStatus(status);
    return *status == kStatusExposing;
}

int Kolvi::readExposure(const Frame& fill) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // A geometry changed since the buffer was sized: the camera now holds an image of
    // another size than the record says, so none is taken.
    if (w_ != fill.w || h_ != fill.h || bpp_ != fill.bpp) return kExposeFailed;
    return link_->readExposure(buffer_.data(), fill.bytes);
}

// Returns false as soon as a stop is requested, checked at least every 20 ms, and true once the
// full time has passed.
bool Kolvi::sleepUnlessStopped(double seconds) const {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (stopRequested_.load()) return false;
        const double left = seconds - secondsSince(start);
        if (left <= 0.0) return true;
        sleepSeconds(std::min(left, kStopSlice));
    }
}

int Kolvi::stopExposure() {
    // The flag is set before the lock is taken, so an expose polling between its short locked
    // calls sees it even while the lock is busy.
    stopRequested_ = true;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!isOpen()) return 0;
    return link_->stopExposure() != 0 ? kErrError : 0;
}

// The stop flag is cleared, the exposure time is read once, the buffer is sized and the geometry
// of the fill is fixed, all before the camera starts. Polling ends on a status other than
// exposing, on a stop, or after the exposure time plus 2 s. A stop wins over any status. Anything
// but ready, the timeout included, abandons the exposure and returns kExposeFailed.
int Kolvi::expose() {
    stopRequested_ = false;
    const float exptime = exptime_;
    std::fprintf(stderr, "%s:%p: exptime=%f\n", "-[Kolvi expose]", static_cast<void*>(this),
                 static_cast<double>(exptime));
    size_t bytes = 0;
    Frame fill;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        bytes = frameBytes();
        if (bytes > kMaxFrameBytes) return kErrROI;
        sizeBuffer(bytes);
        // Resizing may move the buffer, so the old record could point at freed memory.
        frame_ = Frame{};  // the last record may point into the buffer just resized
        fill = describeFill(bytes, std::chrono::system_clock::now());
    }
    link_->startExposure();
    const auto start = std::chrono::steady_clock::now();
    const double limit = static_cast<double>(exptime) + kExposeGrace;
    int status = kStatusExposing;
    bool exposing = true;
    while (exposing) {
        const double pause =
            std::clamp(static_cast<double>(exptime) - secondsSince(start), kPollMin, kPollMax);
        if (!sleepUnlessStopped(pause)) break;
        // For 1.2 s the limit is 3.2 s after the start.
        exposing = readExposureStatus(&status) && secondsSince(start) < limit;
    }
    if (stopRequested_.load()) {
        // Also covers a stop that reached the camera before this exposure had started.
        std::lock_guard<std::recursive_mutex> lock(lock_);
        link_->stopExposure();
        return kExposeStopped;
    }
    if (status != kStatusReady) {
        link_->abandonExposure();
        return kExposeFailed;
    }
    // An empty fill, as with a depth under 8 bits, leaves nothing to read into.
    if (fill.empty()) return kExposeFailed;
    const int rc = readExposure(fill);
    if (rc != 0) return rc;
    postProcess(fill, true);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    frame_ = fill;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Video

std::optional<Kolvi::Date> Kolvi::date() const {
    const int64_t ns = dateNs_.load();
    // kNoDate marks that no video run is on.
    if (ns == kNoDate) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(ns)));
}

void Kolvi::setDate(std::optional<Date> date) {
    // Kept as nanoseconds in an atomic, so readers on other threads need no lock.
    dateNs_ = date ? toNs(*date) : kNoDate;
}

double Kolvi::secondsSinceDate(std::chrono::steady_clock::time_point fallback) const {
    const std::optional<Date> d = date();
    // The time since the last frame or run start, or since the fallback when no run is on.
    return d ? YsecondsSince(*d) : secondsSince(fallback);
}

// The buffer is sized before the lock. A closed camera still returns 0 and starts the clock. The
// date marks the run's start for the first frame's timing.
int Kolvi::startVideo() {
    std::fprintf(stderr, "%s:%p: exptime=%f\n", "-[Kolvi startVideo]", static_cast<void*>(this),
                 static_cast<double>(exptime_.load()));
    const size_t bytes = frameBytes();
    if (bytes > kMaxFrameBytes) return kErrROI;
    sizeBuffer(bytes);
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (isOpen()) {
            if (link_->startVideo() != 0) return kErrError;
        }
    }
    setDate(std::chrono::system_clock::now());
    return 0;
}

// The buffer only grows and is never shrunk here. The record is described again on each call, and
// the link may wait up to 350 ms for a frame.
int Kolvi::readVideoFrame() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const size_t bytes = frameBytes();
    if (bytes > kMaxFrameBytes) return kErrROI;
    // The geometry may have grown since the run started: never let the device write past
    // the buffer.
    if (bytes > buffer_.size() * 2) sizeBuffer(bytes);
    bufferBytes_ = bytes;
    videoFill_ = describeFill(bytes, std::chrono::system_clock::now());
    return link_->readVideoFrame(buffer_.data(), bytes, kVideoWaitMs);
}

// Retries until a frame comes. Between tries it sleeps half the exposure time still left since the
// last frame, or 0.35 s once that time has passed. For example, 1 s exposures with 0.4 s gone
// sleep 0.3 s. The timeout counts from the last frame while a run is on, not from this call.
int Kolvi::getVideo(float timeout) {
    const auto entry = std::chrono::steady_clock::now();
    while (readVideoFrame() != 0) {
        const double remaining = static_cast<double>(exptime_) - secondsSinceDate(entry);
        sleepSeconds(remaining < 0.0 ? kVideoIdleSleep : remaining * 0.5);
        if (!(secondsSinceDate(entry) < static_cast<double>(timeout))) return kErrNoData;
    }
    Frame fill;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        fill = videoFill_;
    }
    postProcess(fill, false);
    // Called before setDate, so the interval measured is the one since the previous frame.
    updateFps();
    setDate(std::chrono::system_clock::now());
    std::lock_guard<std::recursive_mutex> lock(lock_);
    frame_ = fill;
    return 0;
}

void Kolvi::updateFps() {
    // a = exp(-3 x the longer of the interval and the exposure time), and fps = old x a + (1 - a)
    // / interval; the first frame gives 1 / interval. For example, 10 fps, then 0.2 s with 0.05 s
    // exposures: a = 0.549, so 5.49 + 2.25 = 7.74.
    if (!date()) return;  // no run started: no interval to measure
    const auto entry = std::chrono::steady_clock::now();
    const double delta = std::max(secondsSinceDate(entry), kMinInterval);
    const double a = std::exp(-kFpsDecay * std::max(delta, static_cast<double>(exptime_)));
    const double interval = std::max(secondsSinceDate(entry), kMinInterval);
    const double fps = fps_;
    fps_ = fps != 0.0 ? fps * a + (1.0 - a) / interval : 1.0 / interval;
}

int Kolvi::droppedFrames() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!isOpen()) return 0;
    // Returns 0 when the camera is closed.
    return link_->droppedFrames();
}

int Kolvi::stopVideo() {
    // The dropped count is printed before the video stops. Clearing the date afterwards ends the
    // run for updateFps and secondsSinceDate.
    if (isOpen()) {
        std::printf("dropped frames= %d\n", droppedFrames());
        std::fflush(stdout);
    }
    int rc = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (isOpen()) rc = link_->stopVideo();
    }
    setDate(std::nullopt);
    return rc != 0 ? kErrError : 0;
}
