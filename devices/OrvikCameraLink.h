// The camera link over the remote device protocol: the camera behind orvik-server, through
// a client shared with the filter wheel (a counted reference is kept).
#pragma once

#include <memory>

#include "devices/CameraLink.h"

class OrvikCameraLink : public CameraLink {
  public:
    explicit OrvikCameraLink(std::shared_ptr<Orvik> server);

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
    std::shared_ptr<Orvik> server_;

    void describe(CameraInfo* info) const;
};
