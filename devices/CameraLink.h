// The path under the camera object: one implementation over the camera SDK
// (SdkCameraLink), one over the remote device protocol (OrvikCameraLink), and fakes in
// tests. Kolvi keeps the state, the lock, the trace lines and each operation's steps; a
// link only carries out one device exchange per call and reports its result: 0 for done,
// anything else is the path's own code (Kolvi maps it).
//
// Links are not locked: Kolvi calls them under its own lock where the exchange needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class Orvik;

// What a camera says about itself.
struct CameraInfo {
    std::string name;
    int64_t maxWidth = 0;   // unbinned pixels
    int64_t maxHeight = 0;  // unbinned pixels
    bool isColor = false;
    bool hasCooler = false;
    int bitDepth = 0;
    // Colour filters of the sensor's first pixel (0 RGGB, 1 BGGR, 2 GRBG, 3 GBRG). The remote
    // protocol does not carry it: RGGB there.
    int bayerPattern = 0;
};

class CameraLink {
  public:
    virtual ~CameraLink() = default;

    // The SDK link when `server` is null, else the link over that client.
    static std::unique_ptr<CameraLink> over(const std::shared_ptr<Orvik>& server);

    // The number of cameras present; 0 with the count, or the status that came instead
    // of a count (a count below 1 means none).
    virtual int countCameras(int* count) = 0;
    // The description of the camera at `index` (0..count-1). Remote: the server's one
    // camera, whatever the index.
    virtual void describeCamera(int index, CameraInfo* info) = 0;
    // Opens camera `id` and fills its description: 0, Kolvi's 2002 / 2003, or the path's
    // code unchanged.
    virtual int openCamera(int id, CameraInfo* info) = 0;
    virtual void closeCamera() = 0;
    // True when `code` from an exchange says the camera is no longer there.
    virtual bool gone(int code) const = 0;

    virtual int setControl(int control, int64_t value) = 0;
    virtual int getControl(int control, int64_t* value) = 0;
    virtual int setRegion(int width, int height, int bin, int imageType) = 0;
    virtual int setStartPos(int x, int y) = 0;
    virtual int getStartPos(int* x, int* y) = 0;
    // Makes the camera take a new region at once; non-zero when that failed.
    virtual int settleRegion() = 0;

    virtual void startExposure() = 0;
    // Reads the exposure status into `status` (1 exposing, 2 ready, other failed); a path
    // that cannot tell leaves it as it was.
    virtual void readExposureStatus(int* status) = 0;
    virtual int stopExposure() = 0;
    // After a failed or timed-out exposure: stops it where the path can without a cost.
    virtual void abandonExposure() = 0;
    // Reads the finished image: 0, or the non-zero code expose returns.
    virtual int readExposure(void* buffer, size_t bytes) = 0;

    virtual int startVideo() = 0;
    // One frame into the buffer, letting the device wait up to `waitMs`: 0 when it came.
    virtual int readVideoFrame(void* buffer, size_t bytes, int waitMs) = 0;
    // Frames dropped since the video started (0 when unknown).
    virtual int droppedFrames() = 0;
    virtual int stopVideo() = 0;
};
