// The simulated libKolviCamera2: the SDK's C functions over SimCamera objects.
//
// The camera list comes from KOLVI_SIM (SimConfig). It is read at the first call and read
// again by every KolviGetNumOfConnectedCameras, as a real SDK enumerates the bus again:
// when the configuration changed, the list is rebuilt and cameras of the old list close.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimCamera.h"
#include "SimConfig.h"
#include "devices/KolviCamera2.h"

// Pins the struct's size and field offsets to the SDK's binary layout, so a mismatched header
// fails to compile instead of corrupting callers' memory.
static_assert(sizeof(KolviCameraInfo) == 248, "KolviCameraInfo is 248 bytes");
static_assert(offsetof(KolviCameraInfo, name) == 0, "name at 0");
static_assert(offsetof(KolviCameraInfo, cameraId) == 64, "camera id at 64");
static_assert(offsetof(KolviCameraInfo, maxHeight) == 72, "maximum height at 72");
static_assert(offsetof(KolviCameraInfo, maxWidth) == 80, "maximum width at 80");
static_assert(offsetof(KolviCameraInfo, isColorCam) == 88, "colour flag at 88");
static_assert(offsetof(KolviCameraInfo, isCoolerCam) == 208, "cooler flag at 208");
static_assert(offsetof(KolviCameraInfo, bitDepth) == 224, "bit depth at 224");

namespace {

using kolvisim::SimCamera;
using kolvisim::SimConfig;

// Returned unchanged by KolviGetSDKVersion.
constexpr const char* kVersion = "2.4.1 (simulated)";

// Holds the camera list behind one mutex. It is shared by all SDK calls and created on first use
// as a function-local static.
class Registry {
  public:
    static Registry& instance() {
        static Registry registry;
        return registry;
    }

    // Reads the configuration again; rebuilds the list when it changed.
    int rescan() {
        // Always re-reads the configuration, unlike atIndex and byId, which load only when nothing
        // has been loaded yet.
        std::lock_guard<std::mutex> lock(mutex_);
        loadIfChanged();
        return static_cast<int>(cameras_.size());
    }

    std::shared_ptr<SimCamera> atIndex(int index) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!loaded_) loadIfChanged();
        if (index < 0 || static_cast<size_t>(index) >= cameras_.size()) return nullptr;
        // The caller gets its own shared_ptr, so the camera outlives a later rebuild of the list.
        return cameras_[static_cast<size_t>(index)];
    }

    std::shared_ptr<SimCamera> byId(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!loaded_) loadIfChanged();
        // A linear search that returns the first camera with that id.
        for (const auto& camera : cameras_) {
            if (camera->model().id == id) return camera;
        }
        return nullptr;
    }

  private:
    std::mutex mutex_;
    bool loaded_ = false;
    std::string text_;
    std::string readError_;
    std::vector<std::shared_ptr<SimCamera>> cameras_;

    void loadIfChanged() {
        std::string readError;
        const std::string text = SimConfig::environmentText(&readError);
        // The list is rebuilt only when the configuration text or the read error differs from the
        // last load.
        if (loaded_ && text == text_ && readError == readError_) return;
        // Old cameras are closed before the list is dropped. Callers still holding one keep a
        // closed object.
        for (const auto& camera : cameras_) camera->close();
        cameras_.clear();
        // fromText receives the read error too, so a failed read still produces a, possibly empty,
        // list.
        for (const auto& model : SimConfig::fromText(text, readError).cameras) {
            cameras_.push_back(std::make_shared<SimCamera>(model));
        }
        text_ = text;
        readError_ = readError;
        loaded_ = true;
    }
};

// Runs `call` on the camera with that id, or reports an unknown id.
template <typename Call>
int withCamera(int cameraId, Call call) {
    // byId returns after releasing the registry mutex, so `call`, which may wait for video frames,
    // runs without blocking other lookups.
    const std::shared_ptr<SimCamera> camera = Registry::instance().byId(cameraId);
    if (!camera) return KOLVI_ERROR_INVALID_ID;
    return call(*camera);
}

}  // namespace

extern "C" {

const char* KolviGetSDKVersion(void) {
    return kVersion;
}

int KolviGetNumOfConnectedCameras(void) {
    return Registry::instance().rescan();
}

int KolviGetCameraProperty(KolviCameraInfo* info, int index) {
    // A null `info` fails before any lookup.
    if (info == nullptr) return KOLVI_ERROR_GENERAL;
    const std::shared_ptr<SimCamera> camera = Registry::instance().atIndex(index);
    if (!camera) return KOLVI_ERROR_INVALID_INDEX;
    // The camera fills the caller's struct itself.
    camera->describe(info);
    return KOLVI_SUCCESS;
}

int KolviOpenCamera(int cameraId) {
    return withCamera(cameraId, [](SimCamera& c) { return c.open(); });
}

int KolviInitCamera(int cameraId) {
    return withCamera(cameraId, [](SimCamera& c) { return c.init(); });
}

int KolviCloseCamera(int cameraId) {
    return withCamera(cameraId, [](SimCamera& c) { return c.close(); });
}

// isAuto is ignored, so every control is set manually.
int KolviSetControlValue(int cameraId, int control, int64_t value, int /*isAuto*/) {
    return withCamera(cameraId, [=](SimCamera& c) { return c.setControl(control, value); });
}

int KolviGetControlValue(int cameraId, int control, int64_t* value, int32_t* isAuto) {
    if (value == nullptr) return KOLVI_ERROR_GENERAL;
    // isAuto is cleared even when the id turns out to be unknown.
    if (isAuto != nullptr) *isAuto = 0;
    return withCamera(cameraId, [=](SimCamera& c) { return c.getControl(control, value); });
}

int KolviSetROIFormat(int cameraId, int width, int height, int binning, int imageType) {
    return withCamera(
        cameraId, [=](SimCamera& c) { return c.setROIFormat(width, height, binning, imageType); });
}

int KolviSetStartPos(int cameraId, int x, int y) {
    return withCamera(cameraId, [=](SimCamera& c) { return c.setStartPos(x, y); });
}

int KolviGetStartPos(int cameraId, int* x, int* y) {
    if (x == nullptr || y == nullptr) return KOLVI_ERROR_GENERAL;
    return withCamera(cameraId, [=](SimCamera& c) { return c.getStartPos(x, y); });
}

// isDark is ignored.
int KolviStartExposure(int cameraId, int /*isDark*/) {
    return withCamera(cameraId, [](SimCamera& c) { return c.startExposure(); });
}

int KolviGetExpStatus(int cameraId, int* status) {
    if (status == nullptr) return KOLVI_ERROR_GENERAL;
    return withCamera(cameraId, [=](SimCamera& c) { return c.exposureStatus(status); });
}

int KolviStopExposure(int cameraId) {
    return withCamera(cameraId, [](SimCamera& c) { return c.stopExposure(); });
}

// The buffer and size are passed through unchecked; the camera decides what they must hold.
int KolviGetDataAfterExp(int cameraId, unsigned char* buffer, long size) {
    return withCamera(cameraId, [=](SimCamera& c) { return c.dataAfterExposure(buffer, size); });
}

int KolviStartVideoCapture(int cameraId) {
    return withCamera(cameraId, [](SimCamera& c) { return c.startVideo(); });
}

int KolviGetVideoData(int cameraId, unsigned char* buffer, long size, int waitMs) {
    return withCamera(cameraId, [=](SimCamera& c) { return c.videoData(buffer, size, waitMs); });
}

int KolviGetDroppedFrames(int cameraId, int* count) {
    if (count == nullptr) return KOLVI_ERROR_GENERAL;
    return withCamera(cameraId, [=](SimCamera& c) { return c.droppedFrames(count); });
}

int KolviStopVideoCapture(int cameraId) {
    return withCamera(cameraId, [](SimCamera& c) { return c.stopVideo(); });
}

}  // extern "C"
