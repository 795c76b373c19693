// One simulated camera behind the SDK's functions: its controls, read-out region,
// exposure and video state, cooler and image synthesis. Every member is safe to call
// from several threads; a video wait does not block the other calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "Cooler.h"
#include "FrameSynth.h"
#include "SeeingWatch.h"
#include "SimConfig.h"
#include "devices/KolviCamera2.h"

namespace kolvisim {

class SimCamera {
  public:
    using Clock = std::chrono::steady_clock;

    explicit SimCamera(const CameraSpec& model);

    const CameraSpec& model() const { return model_; }
    void describe(KolviCameraInfo* info) const;

    // Each returns a KolviErrorCode.
    int open();
    int init();
    int close();
    int setControl(int control, int64_t value);
    int getControl(int control, int64_t* value);
    int setROIFormat(int width, int height, int bin, int imageType);
    int setStartPos(int x, int y);
    int getStartPos(int* x, int* y);
    int startExposure();
    int exposureStatus(int* status);
    int stopExposure();
    int dataAfterExposure(unsigned char* buffer, long size);
    int startVideo();
    int videoData(unsigned char* buffer, long size, int waitMs);
    int droppedFrames(int* count);
    int stopVideo();

    // Seconds the sensor needs to read out the current region.
    double readoutSeconds() const;

  private:
    const CameraSpec model_;
    mutable std::mutex mutex_;
    std::condition_variable videoWake_;
    FrameSynth synth_;
    SeeingWatch seeing_;
    Cooler cooler_;
    std::map<int, int64_t> controls_;
    bool open_ = false;

    FrameSettings frame_;  // region, type, flips as set; the rest filled per frame

    int exposureState_ = KOLVI_EXP_IDLE;
    Clock::time_point exposureStart_;
    double exposureSeconds_ = 0.0;

    bool capturing_ = false;
    uint64_t videoRun_ = 0;  // changes with every start and stop of capture
    Clock::time_point nextFrame_;
    int queued_ = 0;
    int dropped_ = 0;

    // Pictures made ahead on a thread of their own, so that handing one over is a copy: the
    // exposure's, made while it exposes with the settings of its start (as a real sensor
    // latches them), and the next video frame's, made as soon as a frame has been read.
    struct Picture {
        FrameSettings settings;
        std::vector<unsigned char> pixels;
        bool ready = false;  // made, or being made, for the settings above
    };
    Picture exposed_;
    Picture nextVideo_;
    std::future<void> synthesis_;  // last: waited for before the pictures above go

    bool knownControl(int control) const;
    double exposureControlSeconds() const;
    double framePeriod() const;
    void queueFrames(Clock::time_point now);
    void fillFrameSettings(double exposure);
    void centreRegion();
    void synthesiseAhead(Picture* picture);
    void finishSynthesis();
};

}  // namespace kolvisim
