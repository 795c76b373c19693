// A camera link whose answers a test sets: reaches faults, odd descriptions and statuses
// that neither the simulated SDK nor a server give on demand.
#pragma once

#include <cstring>

#include "devices/CameraLink.h"
#include "devices/KolviCamera2.h"

namespace camtest {

struct FakeCamera {
    int countStatus = 0;  // what countCameras returns
    int count = 1;
    CameraInfo info{"Fake", 640, 480, false, true, 16};
    int openResult = 0;
    int controlResult = 0;  // of every control exchange
    int goneCode = KOLVI_ERROR_CAMERA_REMOVED;
    int exposureStatus = KOLVI_EXP_SUCCESS;
    unsigned char fillByte = 0x5A;  // what an image read writes
    int opens = 0;
    int closes = 0;
};

class FakeCameraLink : public CameraLink {
  public:
    explicit FakeCameraLink(FakeCamera* camera) : c_(camera) {}

    int countCameras(int* count) override {
        *count = c_->count;
        return c_->countStatus;
    }
    void describeCamera(int /*index*/, CameraInfo* info) override { *info = c_->info; }
    int openCamera(int /*id*/, CameraInfo* info) override {
        ++c_->opens;
        if (c_->openResult == 0) *info = c_->info;
        return c_->openResult;
    }
    void closeCamera() override { ++c_->closes; }
    bool gone(int code) const override { return code == c_->goneCode; }
    int setControl(int /*control*/, int64_t /*value*/) override { return c_->controlResult; }
    int getControl(int /*control*/, int64_t* value) override {
        *value = 0;
        return c_->controlResult;
    }
    int setRegion(int /*w*/, int /*h*/, int /*bin*/, int /*type*/) override { return 0; }
    int setStartPos(int /*x*/, int /*y*/) override { return 0; }
    int getStartPos(int* x, int* y) override {
        *x = 0;
        *y = 0;
        return 0;
    }
    int settleRegion() override { return 0; }
    void startExposure() override {}
    void readExposureStatus(int* status) override { *status = c_->exposureStatus; }
    int stopExposure() override { return 0; }
    void abandonExposure() override {}
    int readExposure(void* buffer, size_t bytes) override {
        std::memset(buffer, c_->fillByte, bytes);
        return 0;
    }
    int startVideo() override { return 0; }
    int readVideoFrame(void* buffer, size_t bytes, int /*waitMs*/) override {
        return readExposure(buffer, bytes);
    }
    int droppedFrames() override { return 0; }
    int stopVideo() override { return 0; }

  private:
    FakeCamera* c_;
};

}  // namespace camtest
