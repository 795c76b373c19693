/*
 * Wraps the Kolvi camera SDK for the single served camera. Each camera call takes mutex_, and all
 * but count and describe refuse with kCameraNotOpen until openCamera has set id_. region_ follows
 * every successful region change, so prepareBuffer can check an image size against it before
 * allocating; initCamera starts it at the full sensor in RAW8. 16-bit images are swapped to
 * little-endian on big-endian hosts, and getVideoData waits in slices of at most 50 ms, letting
 * other callers in between, until cancelWaits stops it. The expected order is openCamera,
 * initCamera, then region, exposure and video calls, and closeCamera or destruction last.
 */
#include "orvik-server/CameraService.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>

#include "devices/KolviCamera2.h"
#include "orvik-server/ServerStatus.h"

namespace orviksrv {

namespace {

constexpr int kServedIndex = 0;  // the protocol names no camera: we serve the first
constexpr size_t kMaxReplyName = 60;
constexpr int64_t kFrameWaitSliceMs = 50;  // the longest another client waits for the camera

// Any other image type gives 0, which Region::bytes turns into a zero size and setROIFormat
// refuses; RAW16, for example, gives 2.
int bytesPerPixel(int imageType) {
    switch (imageType) {
        case KOLVI_IMG_RAW8:
        case KOLVI_IMG_Y8:
            return 1;
        case KOLVI_IMG_RAW16:
            return 2;
        case KOLVI_IMG_RGB24:
            return 3;
        default:
            return 0;
    }
}

// Both macros are predefined by GCC and Clang, so this is a compile-time constant.
bool hostIsBigEndian() {
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
}

// The reply's name: the rest of the line, so no line feed or other control byte in it.
std::string replyName(const char* name, size_t size) {
    std::string out;
    // Stops at `size`, at a NUL or at 60 characters, and turns each non-printable byte into a
    // space, so "Cam\tX" becomes "Cam X".
    for (size_t i = 0; i < size && name[i] != '\0' && out.size() < kMaxReplyName; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : ' ';
    }
    // An empty result, such as a name starting with NUL, becomes "Kolvi", so the reply's last
    // field is never blank.
    return out.empty() ? std::string("Kolvi") : out;
}

}  // namespace

uint64_t Region::bytes() const {
    // Multiplying in 64 bits keeps large regions exact: 4096 x 4096 RAW16 gives 33,554,432 bytes.
    if (width <= 0 || height <= 0) return 0;
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
           static_cast<uint64_t>(bytesPerPixel(imageType));
}

CameraService::~CameraService() {
    // Holding the lock makes destruction wait for a call in progress; video is stopped before the
    // close.
    const std::lock_guard<std::mutex> guard(mutex_);
    if (id_ < 0) return;
    if (videoRunning_) KolviStopVideoCapture(id_);
    KolviCloseCamera(id_);
}

int CameraService::checkOpen() const {
    return id_ >= 0 ? 0 : kCameraNotOpen;
}

int CameraService::count() {
    const std::lock_guard<std::mutex> guard(mutex_);
    // Only the first camera is served, so any count above zero reports as 1.
    return KolviGetNumOfConnectedCameras() > 0 ? 1 : 0;
}

std::string CameraService::describe() {
    const std::lock_guard<std::mutex> guard(mutex_);
    KolviCameraInfo info{};
    if (KolviGetNumOfConnectedCameras() < 1 ||
        KolviGetCameraProperty(&info, kServedIndex) != KOLVI_SUCCESS) {
        // Placeholder reply when there is no camera or its properties cannot be read.
        return "0 0 0 0 0 none";
    }
    return std::to_string(info.maxWidth) + " " + std::to_string(info.maxHeight) + " " +
           (info.isCoolerCam ? "1" : "0") + " " + (info.isColorCam ? "1" : "0") + " " +
           std::to_string(info.bitDepth) + " " + replyName(info.name, sizeof info.name);
}

int CameraService::openCamera() {
    const std::lock_guard<std::mutex> guard(mutex_);
    KolviCameraInfo info{};
    if (KolviGetNumOfConnectedCameras() < 1 ||
        KolviGetCameraProperty(&info, kServedIndex) != KOLVI_SUCCESS) {
        return kNoCamera;
    }
    // Opens by the camera id reported for index 0, which need not equal the index. id_ is set only
    // on success, and the cached maximums bound later region requests.
    const int rc = KolviOpenCamera(info.cameraId);
    if (rc != KOLVI_SUCCESS) return rc;
    id_ = info.cameraId;
    maxWidth_ = info.maxWidth;
    maxHeight_ = info.maxHeight;
    return 0;
}

int CameraService::initCamera() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    const int rc = KolviInitCamera(id_);
    if (rc != KOLVI_SUCCESS) return rc;
    // The SDK cannot report its region, so start from a known one: the full sensor.
    Region full;
    // The SDK takes int sizes, so the 64-bit maximums are clamped.
    full.width = static_cast<int>(std::min<int64_t>(maxWidth_, INT_MAX));
    full.height = static_cast<int>(std::min<int64_t>(maxHeight_, INT_MAX));
    full.binning = 1;
    full.imageType = KOLVI_IMG_RAW8;
    // When the full region is refused, region_ keeps its previous value (all zero after
    // construction or close), so image reads fail with kBadPayloadSize until a region is set; the
    // result is still 0.
    if (KolviSetROIFormat(id_, full.width, full.height, full.binning, full.imageType) ==
        KOLVI_SUCCESS) {
        region_ = full;
    }
    return 0;
}

int CameraService::closeCamera() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    if (videoRunning_) KolviStopVideoCapture(id_);
    // Cleared whatever the stop returned, since the camera is being closed anyway.
    videoRunning_ = false;
    const int rc = KolviCloseCamera(id_);
    // The service counts as closed even when the SDK close reports an error.
    id_ = -1;
    region_ = Region();
    return rc;
}

int CameraService::setControl(int control, int value) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    return KolviSetControlValue(id_, control, value, 0);
}

int CameraService::getControl(int control, int* value) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    int64_t v = 0;
    int32_t isAuto = 0;
    const int rc = KolviGetControlValue(id_, control, &v, &isAuto);
    *value = static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
    return rc;
}

int CameraService::setROIFormat(const Region& region) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    if (region.width <= 0 || region.height <= 0 || region.binning <= 0 ||
        bytesPerPixel(region.imageType) == 0 || region.width > maxWidth_ ||
        region.height > maxHeight_) {
        return kBadArguments;
    }
    const int rc =
        KolviSetROIFormat(id_, region.width, region.height, region.binning, region.imageType);
    // Recorded only on success, so region_ matches what the camera accepted.
    if (rc == KOLVI_SUCCESS) region_ = region;
    return rc;
}

int CameraService::getROIFormat(Region* region) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    *region = region_;
    return 0;
}

int CameraService::setStartPos(int x, int y) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    return KolviSetStartPos(id_, x, y);
}

int CameraService::getStartPos(int* x, int* y) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    return KolviGetStartPos(id_, x, y);
}

int CameraService::startExposure() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    return KolviStartExposure(id_, 0);
}

int CameraService::getExpStatus(int* status) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    return KolviGetExpStatus(id_, status);
}

int CameraService::stopExposure() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    return KolviStopExposure(id_);
}

// Callers hold mutex_.
int CameraService::prepareBuffer(uint64_t size, std::vector<unsigned char>* buffer) const {
    if (const int rc = checkOpen()) return rc;
    // Only a size that matches the region is believed: it bounds what we allocate.
    if (size == 0 || size != region_.bytes() || size > static_cast<uint64_t>(LONG_MAX)) {
        return kBadPayloadSize;
    }
    try {
        buffer->resize(size);
    } catch (const std::bad_alloc&) {
        // On allocation failure the buffer's memory is released, not just emptied.
        buffer->clear();
        buffer->shrink_to_fit();
        return kOutOfMemory;
    }
    return 0;
}

void CameraService::toWireOrder(std::vector<unsigned char>* buffer) const {
    // RAW16 is the only type with multi-byte samples, so RGB24 and 8-bit data are never swapped.
    if (!hostIsBigEndian() || region_.imageType != KOLVI_IMG_RAW16) return;
    for (size_t i = 0; i + 1 < buffer->size(); i += 2) std::swap((*buffer)[i], (*buffer)[i + 1]);
}

int CameraService::getDataAfterExp(uint64_t size, std::vector<unsigned char>* buffer) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = prepareBuffer(size, buffer)) return rc;
    const int rc = KolviGetDataAfterExp(id_, buffer->data(), static_cast<long>(size));
    if (rc == KOLVI_SUCCESS) toWireOrder(buffer);
    return rc;
}

int CameraService::getVideoData(uint64_t size, int waitMs, std::vector<unsigned char>* buffer) {
    // The deadline is fixed once; a zero or negative waitMs makes the first slice 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time clamped to 0 .. 50 ms: with waitMs 120 the slices are 50, 50, then
        // about 20.
        const int slice = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kFrameWaitSliceMs));
        {
            // Checked again for every slice: another client may have changed the region.
            const std::lock_guard<std::mutex> guard(mutex_);
            if (const int rc = prepareBuffer(size, buffer)) return rc;
            const int rc = KolviGetVideoData(id_, buffer->data(), static_cast<long>(size), slice);
            if (rc == KOLVI_SUCCESS) toWireOrder(buffer);
            // Returns on a frame or any other status, on a zero slice, or when this slice covered
            // all the time left; only a timeout with time remaining loops.
            if (!noFrameYet(rc) || slice == 0 || left.count() <= slice) return rc;
        }
        // The lock is released before this check, so other clients can use the camera between
        // slices.
        if (cancelled_.load()) return KOLVI_ERROR_TIMEOUT;
    }
}

void CameraService::cancelWaits() {
    cancelled_.store(true);
}

bool CameraService::noFrameYet(int status) {
    return status == KOLVI_ERROR_TIMEOUT;
}

int CameraService::startVideoCapture() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    const int rc = KolviStartVideoCapture(id_);
    // videoRunning_ follows only successful starts and stops, so closeCamera and the destructor
    // stop capture only when it is running.
    if (rc == KOLVI_SUCCESS) videoRunning_ = true;
    return rc;
}

int CameraService::stopVideoCapture() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    const int rc = KolviStopVideoCapture(id_);
    if (rc == KOLVI_SUCCESS) videoRunning_ = false;
    return rc;
}

int CameraService::getDroppedFrames(int* count) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (const int rc = checkOpen()) return rc;
    return KolviGetDroppedFrames(id_, count);
}

}  // namespace orviksrv
