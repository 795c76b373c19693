// The camera object: finds cameras, opens the first one, keeps its settings and applies
// them, takes single exposures and runs video into its own image buffer.
//
// Every device exchange goes through a CameraLink chosen once at construction: with a
// remote client (Orvik) to orvik-server, without one to the camera SDK (libKolviCamera2),
// or a link given by the caller (tests). All paths keep the same state and report failures
// with the same codes: 0 success, 2000..2007 (errorString), -1 from expose when the exposure failed
// or did not finish in time, and on the remote path the connection's codes, -2 for a short image
// transfer and the server's own statuses, passed on unchanged. Nothing throws.
//
// Each operation that talks to the device holds the object's recursive lock for that
// exchange only, so settings changes and temperature reads from other threads are served
// between exposure polls and video frames. The plain accessors take no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/Frame.h"

class CameraLink;
class Orvik;

// One camera found by Kolvi::scan. The fields are the description's keys "Name",
// "MaxWidth", "MaxHeight", "IsCoolerCam" and "IsColorCam".
struct KolviDescription {
    std::string name;          // "Name"
    int64_t maxWidth = 0;      // "MaxWidth", unbinned pixels
    int64_t maxHeight = 0;     // "MaxHeight", unbinned pixels
    unsigned isCoolerCam = 0;  // "IsCoolerCam", non-zero for yes
    unsigned isColorCam = 0;   // "IsColorCam", non-zero for yes
};

class Kolvi {
  public:
    using Date = std::chrono::system_clock::time_point;

    // Result codes; errorString() knows exactly these.
    static constexpr int kErrError = 2000;  // the device refused
    static constexpr int kErrInvalidDevice = 2001;
    static constexpr int kErrNotFound = 2002;  // no camera with the id to open
    static constexpr int kErrOpenFailed = 2003;
    static constexpr int kErrInvalidMode = 2004;
    static constexpr int kErrROI = 2005;          // also: a frame beyond kMaxFrameBytes
    static constexpr int kErrTemperature = 2006;  // reading the temperature failed
    static constexpr int kErrNoData = 2007;       // no frame from the camera
    static constexpr int kFirstError = kErrError;
    static constexpr int kLastError = kErrNoData;
    static constexpr int kExposeFailed = -1;   // expose: failed or timed out
    static constexpr int kExposeStopped = -3;  // expose: ended early by stopExposure()
    static constexpr const char* kExposeStoppedText = "the exposure was stopped";

    static constexpr int kGainMax = 600;
    static constexpr int kOffsetMax = 100;
    static constexpr int kWhiteBalanceMin = 1;
    static constexpr int kWhiteBalanceMax = 99;
    static constexpr float kDefaultSetpoint = 2.0F;
    static constexpr int64_t kNoDate = INT64_MIN;  // dateNs_ when no video runs
    // The largest sensor and frame this class takes: sides fit the protocol's and the
    // SDK's int fields with room for any binning, and a frame of 24-bit pixels at the
    // largest sensor stays an allocation a desktop can make. A camera describing more is
    // refused at open with kErrInvalidDevice; a frame beyond it is never allocated.
    static constexpr int64_t kMaxSide = 65535;
    static constexpr uint64_t kMaxFrameBytes = uint64_t{1} << 30;  // 1 GiB

    // Local camera (server == nullptr) or a camera behind orvik-server. The raw pointer is
    // not owned: the caller keeps the client alive as long as this object. The shared_ptr
    // form keeps a counted reference.
    explicit Kolvi(Orvik* server = nullptr);
    explicit Kolvi(std::shared_ptr<Orvik> server);
    // A camera behind any link (tests use fakes).
    explicit Kolvi(std::unique_ptr<CameraLink> link);
    ~Kolvi();
    Kolvi(const Kolvi&) = delete;
    Kolvi& operator=(const Kolvi&) = delete;

    // Every camera present (local SDK, or the one camera the server describes, repeated
    // for each camera the server counts). Empty when none is found.
    static std::vector<KolviDescription> scan(Orvik* server);
    // The same; `status` receives 0, or the status that came instead of a camera count (a
    // server that is full, for example), in which case the list is empty.
    static std::vector<KolviDescription> scan(Orvik* server, int* status);
    static std::vector<KolviDescription> scan(CameraLink& link, int* status);
    // Text of one of this class's codes (2000..2007), nullptr for any other code.
    static const char* errorString(int code);

    // Opens camera 0 and applies the stored settings; 0 also when already open,
    // 2002 / 2003 locally, the remote code unchanged remotely.
    int open();
    // Closes the camera (when open) and frees the image buffer. Takes no lock.
    void close();
    // Closes the camera's handle and opens camera 0 again, so that a camera unplugged and
    // plugged in again (or a restarted server's camera) is found anew; the image buffer
    // stays. The result of open().
    int reopen();

    int setExpTime(float seconds);
    int setGain(int gain);
    int setOffset(int offset);
    int setBinning(int bin);  // then setGeometry(winMode)
    int setBPP(int bpp);      // 8, 16 or 24; then setGeometry(winMode)
    int setFlipX(int x, int y);
    int setTemp(float degrees, bool cooler);
    int setWhiteBalanceRed(int red, int blue);
    // Read-out window in unbinned pixels; then setGeometry(true).
    int setWindowX(int x, int y, int width, int height);
    // Window mode (true) or full sensor (false): computes w, h, startX, startY and sends
    // the region when open.
    int setGeometry(bool windowMode);
    // Reads the sensor temperature and the cooler power; 2006 when the last read failed.
    int updateTemp();

    // One exposure of exptime seconds into the buffer; 0 when the image is there,
    // kExposeStopped when stopExposure() ended it (no frame is recorded then).
    int expose();
    // Ends a running expose() from another thread: it returns kExposeStopped within about
    // 0.1 s. 0, or kErrError when the camera refused to stop. A stop while no exposure runs
    // changes nothing for the next one.
    int stopExposure();
    int startVideo();
    // Waits for the next frame, at most `timeout` seconds after the previous one (or the
    // start); 2007 when none came. Video keeps running either way.
    int getVideo(float timeout);
    int stopVideo();
    // Frames the camera lost in the current video run (0 when it cannot tell).
    int droppedFrames();

    // The image buffer: w x h pixels of bpp bits, rows without gaps. Valid until the next
    // exposure or video start (which may move it) or close (which frees it).
    uint16_t* imageData() { return buffer_.data(); }
    uint8_t* videoData() { return reinterpret_cast<uint8_t*>(buffer_.data()); }
    // Bytes the last exposure or video run sized the buffer to.
    size_t imageBytes() const { return bufferBytes_; }
    // The last frame filled (by expose or getVideo) with the geometry it was read with;
    // empty before the first and after close. Taken under the lock.
    Frame frame() const;

    // Accessors (no lock).
    Orvik* orvikServer() const { return server_.get(); }
    int device() const { return device_; }
    int handle() const { return handle_.load(); }
    bool isOpen() const { return handle_.load() >= 0; }
    int wmax() const { return wmax_.load(); }
    int hmax() const { return hmax_.load(); }
    int winX() const { return winX_.load(); }
    int winY() const { return winY_.load(); }
    int winW() const { return winW_.load(); }
    int winH() const { return winH_.load(); }
    bool winMode() const { return winMode_.load(); }
    bool isColor() const { return isColor_.load(); }
    bool hasCooler() const { return hasCooler_.load(); }
    bool cooler() const { return cooler_.load(); }
    float exptime() const { return exptime_.load(); }
    int gain() const { return gain_.load(); }
    int offset() const { return offset_.load(); }
    int bin() const { return bin_.load(); }
    int startX() const { return startX_.load(); }
    int startY() const { return startY_.load(); }
    unsigned w() const { return w_.load(); }
    unsigned h() const { return h_.load(); }
    unsigned bpp() const { return bpp_.load(); }
    unsigned bitDepth() const { return bitDepth_.load(); }
    float temperature() const { return temperature_.load(); }
    float percent() const { return percent_.load(); }
    double fps() const { return fps_.load(); }
    // Video start or arrival of the last frame; none while no video runs.
    std::optional<Date> date() const;

    // These only store the value; the camera receives it at the next open().
    float setpoint() const { return setpoint_.load(); }
    void setSetpoint(float degrees) { setpoint_.store(degrees); }
    int wbred() const { return wbred_.load(); }
    void setWbred(int red) { wbred_.store(red); }
    int wblue() const { return wblue_.load(); }
    void setWblue(int blue) { wblue_.store(blue); }
    void setDate(std::optional<Date> date);

  private:
    std::shared_ptr<Orvik> server_;
    std::unique_ptr<CameraLink> link_;
    const int device_ = 0;
    std::atomic<int> handle_{-1};
    std::vector<uint16_t> buffer_;  // 16-bit elements keep imageData() aligned
    size_t bufferBytes_ = 0;
    Frame frame_;                             // guarded by lock_
    Frame videoFill_;                         // the video frame being read; guarded by lock_
    std::atomic<int> flip_{0};                // last mirroring sent: x + 2 * y
    std::atomic<bool> stopRequested_{false};  // set by stopExposure, cleared by expose
    std::atomic<int> wmax_{0}, hmax_{0};
    std::atomic<int> winX_{0}, winY_{0}, winW_{0}, winH_{0};
    std::atomic<bool> winMode_{false};
    std::atomic<bool> isColor_{false}, hasCooler_{false}, cooler_{false};
    std::atomic<float> exptime_{0.0F};
    std::atomic<int> gain_{0}, offset_{0}, bin_{0};
    std::atomic<int> startX_{0}, startY_{0};
    std::atomic<unsigned> w_{0}, h_{0}, bpp_{0}, bitDepth_{0};
    std::atomic<int> bayerPattern_{0};  // of a colour sensor, as the SDK names it
    std::atomic<float> temperature_{0.0F}, percent_{0.0F};
    std::atomic<float> setpoint_{kDefaultSetpoint};
    std::atomic<int> wbred_{0}, wblue_{0};
    std::atomic<double> fps_{0.0};
    std::atomic<int64_t> dateNs_{kNoDate};  // since the epoch
    mutable std::recursive_mutex lock_;

    static void initializeClass();

    // Passes an exchange's result on; when it says the camera is gone, closes the object
    // so that the next open() looks for the camera again.
    int checked(int rc);
    // Closes the camera's handle when open; the image buffer stays.
    void closeHandle();
    bool sensorFits(int64_t width, int64_t height) const;
    void applyStoredSettings();
    int effectiveBin() const;
    int imageType() const;
    size_t frameBytes() const;
    void sizeBuffer(size_t bytes);
    Frame describeFill(size_t bytes, Date start) const;
    void postProcess(const Frame& frame, bool swapColour);
    bool readExposureStatus(int* status);
    // Sleeps `seconds` in short slices; false as soon as a stop is requested.
    bool sleepUnlessStopped(double seconds) const;
    int readExposure(const Frame& fill);
    int readVideoFrame();
    void updateFps();
    double secondsSinceDate(std::chrono::steady_clock::time_point fallback) const;
};
