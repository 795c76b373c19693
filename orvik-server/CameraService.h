// The one camera this server serves (the first the camera SDK finds), with the state the
// protocol needs beyond the SDK: the current region, so an image request can be checked
// against it before any buffer is made. One call at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orviksrv {

struct Region {
    int width = 0;
    int height = 0;
    int binning = 1;
    int imageType = 0;
    uint64_t bytes() const;  // image bytes of this region, 0 for an unknown image type
};

class CameraService {
  public:
    CameraService() = default;
    ~CameraService();  // closes the camera when it is open
    CameraService(const CameraService&) = delete;
    CameraService& operator=(const CameraService&) = delete;

    int count();  // cameras served: 1 when the SDK finds one, else 0
    // "max width, max height, cooler, colour, bit depth, name" for the reply line.
    std::string describe();
    int openCamera();
    int initCamera();
    int closeCamera();
    int setControl(int control, int value);
    int getControl(int control, int* value);
    int setROIFormat(const Region& region);
    int getROIFormat(Region* region);
    int setStartPos(int x, int y);
    int getStartPos(int* x, int* y);
    int startExposure();
    int getExpStatus(int* status);
    int stopExposure();
    // Checks `size` against the region, then reads the image into `buffer` (resized to
    // `size`, 16-bit samples in little-endian order).
    int getDataAfterExp(uint64_t size, std::vector<unsigned char>* buffer);
    // Waits for the frame in short slices and holds the camera only within each, so a
    // long wait does not stall the other clients.
    int getVideoData(uint64_t size, int waitMs, std::vector<unsigned char>* buffer);
    // Ends every frame wait at its next slice (the server is stopping).
    void cancelWaits();
    int startVideoCapture();
    int stopVideoCapture();
    int getDroppedFrames(int* count);

    // True for the answer "no frame within the wait": normal while a long exposure runs.
    static bool noFrameYet(int status);

  private:
    std::mutex mutex_;
    std::atomic<bool> cancelled_{false};
    int id_ = -1;  // camera id while open
    bool videoRunning_ = false;
    Region region_;
    int64_t maxWidth_ = 0;
    int64_t maxHeight_ = 0;

    int checkOpen() const;  // 0 when open, else the refusal
    int prepareBuffer(uint64_t size, std::vector<unsigned char>* buffer) const;
    void toWireOrder(std::vector<unsigned char>* buffer) const;
};

}  // namespace orviksrv
