// The camera link over the camera SDK (libKolviCamera2), for a camera on this machine.
#pragma once

#include "devices/CameraLink.h"

// Camera link for a camera on this machine, through the Kolvi SDK. openCamera stores the opened
// camera's id in id_, and every later per-camera call passes that id. closeCamera sets id_ back to
// -1, which is also its value before any open. Calls made while id_ is -1 reach the SDK with that
// id.
class SdkCameraLink : public CameraLink {
  public:
    int countCameras(int* count) override;
    void describeCamera(int index, CameraInfo* info) override;
    int openCamera(int id, CameraInfo* info) override;
    void closeCamera() override;
    bool gone(int code) const override;

    int setControl(int control, int64_t value) override;
    int getControl(int control, int64_t* value) override;
    int setRegion(int width, int height, int bin, int imageType) override;
    int setStartPos(int x, int y) override;
    int getStartPos(int* x, int* y) override;
    int settleRegion() override;

    void startExposure() override;
    void readExposureStatus(int* status) override;
    int stopExposure() override;
    void abandonExposure() override;
    int readExposure(void* buffer, size_t bytes) override;

    int startVideo() override;
    int readVideoFrame(void* buffer, size_t bytes, int waitMs) override;
    int droppedFrames() override;
    int stopVideo() override;

  private:
    int id_ = -1;  // the open camera
};
