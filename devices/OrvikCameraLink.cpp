#include "devices/OrvikCameraLink.h"

#include "devices/KolviCamera2.h"
#include "remote/Orvik.h"
#include "remote/OrvikProtocol.h"
#include "support/Yutil.h"

namespace {

constexpr int kBusyWaitMs = 50;  // after a "still exposing", so polls do not flood the server
constexpr int kServerCameraNotOpen = 107;

}  // namespace

OrvikCameraLink::OrvikCameraLink(std::shared_ptr<Orvik> server) : server_(std::move(server)) {}

int OrvikCameraLink::countCameras(int* count) {
    // A status such as "server full" arrives where the count would: it is no count.
    return orvik::countOrStatus(server_->getNumKolvi(), count);
}

void OrvikCameraLink::describe(CameraInfo* info) const {
    info->name = server_->name();
    info->maxWidth = server_->maxWidth();
    info->maxHeight = server_->maxHeight();
    info->isColor = server_->isColor() != 0;
    info->hasCooler = server_->hasCooler() != 0;
    info->bitDepth = server_->bitDepth();
}

void OrvikCameraLink::describeCamera(int /*index*/, CameraInfo* info) {
    // The protocol names no index: every entry is the one camera the server has.
    server_->getCameraProperty();
    describe(info);
}

int OrvikCameraLink::openCamera(int /*id*/, CameraInfo* info) {
    const int rc = server_->setupKolvi();
    if (rc != 0) return rc;
    describe(info);
    return 0;
}

void OrvikCameraLink::closeCamera() {
    server_->closeKolvi();
}

bool OrvikCameraLink::gone(int code) const {
    // The SDK's codes pass through the server unchanged; the server adds its own.
    return code == KOLVI_ERROR_INVALID_ID || code == KOLVI_ERROR_CAMERA_CLOSED ||
           code == KOLVI_ERROR_CAMERA_REMOVED || code == kServerCameraNotOpen;
}

int OrvikCameraLink::setControl(int control, int64_t value) {
    return server_->setControl(control, static_cast<int>(value));
}

int OrvikCameraLink::getControl(int control, int64_t* value) {
    int v = 0;
    const int rc = server_->getControl(control, &v);
    *value = v;
    return rc;
}

int OrvikCameraLink::setRegion(int width, int height, int bin, int imageType) {
    return server_->setROIFormatW(width, height, bin, imageType);
}

int OrvikCameraLink::setStartPos(int x, int y) {
    return server_->setStartPosX(x, y);
}

int OrvikCameraLink::getStartPos(int* x, int* y) {
    return server_->getStartPosX(x, y);
}

int OrvikCameraLink::settleRegion() {
    return 0;  // the server settles the region itself
}

void OrvikCameraLink::startExposure() {
    server_->startExposure();
}

void OrvikCameraLink::readExposureStatus(int* status) {
    if (server_->getExpStatus() == 0) *status = server_->expStatus();
    if (*status == KOLVI_EXP_WORKING) Ysleep(kBusyWaitMs);
}

int OrvikCameraLink::stopExposure() {
    return server_->stopExposure();
}

void OrvikCameraLink::abandonExposure() {}

int OrvikCameraLink::readExposure(void* buffer, size_t bytes) {
    return server_->getDataAfterExp(buffer, bytes);
}

int OrvikCameraLink::startVideo() {
    return server_->startVideoCapture();
}

int OrvikCameraLink::readVideoFrame(void* buffer, size_t bytes, int waitMs) {
    return server_->getVideoData(buffer, bytes, waitMs);
}

int OrvikCameraLink::droppedFrames() {
    return server_->getDroppedFrames() == 0 ? server_->droppedFrames() : 0;
}

int OrvikCameraLink::stopVideo() {
    return server_->stopVideoCapture();
}
