// indi_kolvi_ccd: the Kolvi camera as an INDI CCD, over our camera object (local SDK).
//
// Exposures run on a worker thread (the SDK calls block); TimerHit on the driver's thread
// notices the end and hands the frame to the base class, which builds and sends the FITS
// on a thread of its own while it holds ccdBufferLock. Video runs on a second worker that
// feeds the base class's streamer.
#pragma once

#include <libindi/indiccd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "devices/Kolvi.h"

class KolviCCD : public INDI::CCD {
  public:
    KolviCCD();
    ~KolviCCD() override;

    const char* getDefaultName() override;
    bool initProperties() override;
    bool updateProperties() override;
    bool ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                     int n) override;
    bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                     int n) override;

  protected:
    bool Connect() override;
    bool Disconnect() override;
    bool StartExposure(float duration) override;
    bool AbortExposure() override;
    bool UpdateCCDFrame(int x, int y, int w, int h) override;
    bool UpdateCCDBin(int binx, int biny) override;
    int SetTemperature(double temperature) override;
    bool SetCaptureFormat(uint8_t index) override;
    bool StartStreaming() override;
    bool StopStreaming() override;
    void TimerHit() override;
    void addFITSKeywords(INDI::CCDChip* targetChip) override;
    void UploadComplete(INDI::CCDChip* targetChip) override;
    bool saveConfigItems(FILE* fp) override;

  public:
    // Capture formats, in the order they are added to CCD_CAPTURE_FORMAT.
    struct Format {
        const char* name;
        const char* label;
        int bpp;  // of the camera object: 8, 16 or 24
    };

  private:
    enum class Exposure { Idle, Running, Done, Failed };

    std::unique_ptr<Kolvi> camera_;
    std::thread exposureThread_;
    std::atomic<Exposure> exposure_{Exposure::Idle};
    std::atomic<bool> aborted_{false};
    int exposeResult_ = 0;
    std::chrono::steady_clock::time_point exposureEnd_;

    std::thread videoThread_;
    std::atomic<bool> videoRunning_{false};

    // A frame handed to the base class is being sent; the next one waits for it.
    std::mutex uploadLock_;
    std::condition_variable uploadDone_;
    bool uploading_ = false;

    int timerId_ = -1;
    int wakeFds_[2] = {-1, -1};  // exposure worker -> driver thread
    int cameraBpp_ = 16;

    INumber GainN[1]{};
    INumberVectorProperty GainNP{};
    INumber OffsetN[1]{};
    INumberVectorProperty OffsetNP{};
    INumber WhiteBalanceN[2]{};
    INumberVectorProperty WhiteBalanceNP{};
    ISwitch CoolerS[2]{};
    ISwitchVectorProperty CoolerSP{};
    INumber CoolerN[1]{};
    INumberVectorProperty CoolerNP{};

    void defineCameraProperties();
    void deleteCameraProperties();
    void describeCapabilities();
    void addFormats();
    const Format* formats(size_t* count) const;
    bool applyFormat(int bpp);
    bool applyFrame();
    static uint32_t pollBefore(double left);
    static void onWake(int fd, void* self);
    void schedule(uint32_t ms);
    void joinExposure();
    void runExposure();
    bool deliverFrame();
    bool waitForUpload();
    void pollTemperature();
    bool setCooler(bool on);
    void applyControl(INumberVectorProperty* property, double values[], char* names[], int n,
                      int (Kolvi::*set)(int), int (Kolvi::*get)() const);
    void runVideo();
    bool copyFrame(const Frame& frame);
};
