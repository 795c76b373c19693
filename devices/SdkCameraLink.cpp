/*
 * Drives one camera on this machine through the Kolvi SDK. openCamera finds the camera by id among
 * the enumerated ones, opens and initialises it, and records its id in id_. Every later control,
 * region, exposure and video call goes to that id until closeCamera resets it to -1. Most SDK
 * status codes are returned as they are.
 */
#include "devices/SdkCameraLink.h"

#include <cstdio>
#include <cstring>

#include "devices/Kolvi.h"
#include "devices/KolviCamera2.h"

namespace {

constexpr int kBandwidthPercent = 100;

void fill(const KolviCameraInfo& from, CameraInfo* to) {
    // The name is copied only up to its first NUL or the end of the fixed array, so an
    // unterminated name cannot run past it.
    to->name.assign(from.name, strnlen(from.name, sizeof(from.name)));
    to->maxWidth = from.maxWidth;
    to->maxHeight = from.maxHeight;
    to->isColor = from.isColorCam != 0;
    to->bayerPattern = from.bayerPattern;
    to->hasCooler = from.isCoolerCam != 0;
    to->bitDepth = from.bitDepth;
}

}  // namespace

int SdkCameraLink::countCameras(int* count) {
    *count = KolviGetNumOfConnectedCameras();
    return 0;
}

void SdkCameraLink::describeCamera(int index, CameraInfo* info) {
    KolviCameraInfo raw{};
    KolviGetCameraProperty(&raw, index);
    fill(raw, info);
}

int SdkCameraLink::openCamera(int id, CameraInfo* info) {
    const int count = KolviGetNumOfConnectedCameras();
    KolviCameraInfo raw{};
    bool found = false;
    // The SDK describes cameras by enumeration index but opens them by id. Each index is read
    // until one reports the wanted id, and raw keeps that camera's description for fill() below.
    for (int i = 0; i < count && !found; ++i) {
        std::memset(&raw, 0, sizeof(raw));
        KolviGetCameraProperty(&raw, i);
        found = raw.cameraId == id;
    }
    // No camera with that id gives kErrNotFound. A refused open gives kErrOpenFailed and leaves
    // id_ as it was.
    if (!found) return Kolvi::kErrNotFound;
    if (KolviOpenCamera(id) != 0) return Kolvi::kErrOpenFailed;
    id_ = id;
    fill(raw, info);
    // The results of init and of the bandwidth setting are not checked, so openCamera reports
    // success once the open itself worked.
    KolviInitCamera(id_);
    KolviSetControlValue(id_, KOLVI_BANDWIDTH, kBandwidthPercent, 0);
    return 0;
}

void SdkCameraLink::closeCamera() {
    KolviCloseCamera(id_);
    id_ = -1;
}

bool SdkCameraLink::gone(int code) const {
    return code == KOLVI_ERROR_INVALID_ID || code == KOLVI_ERROR_CAMERA_CLOSED ||
           code == KOLVI_ERROR_CAMERA_REMOVED;
}

int SdkCameraLink::setControl(int control, int64_t value) {
    return KolviSetControlValue(id_, control, value, 0);
}

int SdkCameraLink::getControl(int control, int64_t* value) {
    int32_t isAuto = 0;
    return KolviGetControlValue(id_, control, value, &isAuto);
}

int SdkCameraLink::setRegion(int width, int height, int bin, int imageType) {
    return KolviSetROIFormat(id_, width, height, bin, imageType);
}

int SdkCameraLink::setStartPos(int x, int y) {
    return KolviSetStartPos(id_, x, y);
}

int SdkCameraLink::getStartPos(int* x, int* y) {
    return KolviGetStartPos(id_, x, y);
}

int SdkCameraLink::settleRegion() {
    // A short exposure makes the camera take the new region at once.
    const int started = KolviStartExposure(id_, 0);
    std::printf("ret=%d (start)\n", started);
    const int stopped = KolviStopExposure(id_);
    std::printf("ret=%d (stop)\n", stopped);
    std::fflush(stdout);
    // Only the stop's code is returned; the start's code is only traced.
    return stopped;
}

void SdkCameraLink::startExposure() {
    KolviStartExposure(id_, 0);
}

void SdkCameraLink::readExposureStatus(int* status) {
    int s = KOLVI_EXP_FAILED;
    // A camera that cannot even report its status has failed the exposure.
    *status = KolviGetExpStatus(id_, &s) == 0 ? s : KOLVI_EXP_FAILED;
}

int SdkCameraLink::stopExposure() {
    return KolviStopExposure(id_);
}

void SdkCameraLink::abandonExposure() {
    KolviStopExposure(id_);
}

int SdkCameraLink::readExposure(void* buffer, size_t bytes) {
    const int rc =
        KolviGetDataAfterExp(id_, static_cast<unsigned char*>(buffer), static_cast<long>(bytes));
    // Any SDK failure becomes kErrNoData, so the SDK's own code is not passed up.
    return rc != 0 ? Kolvi::kErrNoData : 0;
}

int SdkCameraLink::startVideo() {
    return KolviStartVideoCapture(id_);
}

int SdkCameraLink::readVideoFrame(void* buffer, size_t bytes, int waitMs) {
    return KolviGetVideoData(id_, static_cast<unsigned char*>(buffer), static_cast<long>(bytes),
                             waitMs);
}

int SdkCameraLink::droppedFrames() {
    // Starts at 0, which is the value returned if the SDK leaves it unwritten; the call's status
    // is ignored.
    int dropped = 0;
    KolviGetDroppedFrames(id_, &dropped);
    return dropped;
}

int SdkCameraLink::stopVideo() {
    return KolviStopVideoCapture(id_);
}
