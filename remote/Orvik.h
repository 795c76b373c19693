// The client of the remote device protocol spoken by orvik-server.
//
// One method per protocol command: it formats the request line, exchanges it over the
// shared connection, parses the reply line and keeps the parsed values in the cached
// fields below. Image commands receive the raw payload that follows a reply of status 0.
//
// Results: 0 for success, a TCPIP_Connection code (1000..1011) when the exchange failed,
// the server's own non-zero status unchanged, or -2 for a short image payload.
//
// When a lost link is connected again (see TCPIP_Connection), a server that was restarted
// meanwhile has its camera and wheel closed: the client opens what it holds open again and
// sets the region, origin and controls last accepted, before the request that reconnected.
//
// The camera and the filter wheel share one client and keep counted references to it
// (std::shared_ptr<Orvik>); the application creates it once, on port kDefaultPort.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "remote/OrvikProtocol.h"
#include "remote/TCPIP_Connection.h"

class Orvik : public TCPIP_Connection {
  public:
    static constexpr int kDefaultPort = orvik::kDefaultPort;
    static constexpr int kLineSize = 128;           // request and reply buffers
    static constexpr int kShortPayload = -2;        // an image transfer that came up short
    static constexpr int kPayloadDivisor = 42;      // at most size / 42 receive calls
    static constexpr int kVideoWaitMs = 350;        // the camera's usual frame wait
    static constexpr int kFirstServerStatus = orvik::kFirstServerStatus;
    static constexpr int kUnknownCommand = 100;     // the server's answer to a command it lacks
    static constexpr int kCameraNotOpen = 107;      // the server's camera is closed

    Orvik(const char* host, int port, bool online);
    ~Orvik() override = default;

    // Camera.
    int getNumKolvi();        // the camera count, or -1 when the exchange failed or was refused
    int getCameraProperty();  // caches maxWidth .. bitDepth and name
    int setupKolvi();         // takes a hold (kept until closeKolvi), opens, inits, describes
    int closeKolvi();         // gives back the hold in every case
    int setControl(int control, int value);
    int getControl(int control, int* value);
    int setROIFormatW(int width, int height, int binning, int imageType);
    int getROIFormatW(int* width, int* height, int* binning, int* imageType);
    int setStartPosX(int x, int y);
    int getStartPosX(int* x, int* y);
    int startExposure();
    int getExpStatus();
    // Stops a running exposure. A server without the command answers kUnknownCommand:
    // its exposure runs on, so the connection is dropped and the next request reconnects.
    int stopExposure();
    int getDataAfterExp(void* buffer, uint64_t size);
    int startVideoCapture();
    int getVideoData(void* buffer, uint64_t size, int waitMs);
    int getDroppedFrames();
    int stopVideoCapture();

    // Filter wheel.
    int getNumTevra();  // the wheel count, or -1 when the exchange failed or was refused
    int openTevra();    // takes a hold, kept until closeTevra
    int closeTevra();   // gives back the hold in every case
    int getProperty();  // caches tevra_id, numSlots, tevraName
    int getDirection();
    int getPosition();
    int setPosition(int slot);
    int calibrate();

    // Cached values of the last successful replies (0 / empty until then).
    int maxWidth() const { return maxWidth_.load(); }
    int maxHeight() const { return maxHeight_.load(); }
    int hasCooler() const { return hasCooler_.load(); }
    int isColor() const { return isColor_.load(); }
    int bitDepth() const { return bitDepth_.load(); }
    int startX() const { return startX_.load(); }
    int startY() const { return startY_.load(); }
    int width() const { return width_.load(); }
    int height() const { return height_.load(); }
    int binning() const { return binning_.load(); }
    int imageType() const { return imageType_.load(); }
    int expStatus() const { return expStatus_.load(); }
    int droppedFrames() const { return droppedFrames_.load(); }
    int numSlots() const { return numSlots_.load(); }
    int uniDir() const { return uniDir_.load(); }
    int position() const { return position_.load(); }
    int tevra_id() const { return tevra_id_.load(); }
    std::string name() const;
    void setName(const std::string& name);
    std::string tevraName() const;
    void setTevraName(const std::string& name);

  protected:
    void linkRestored() override;

  private:
    std::atomic<int> maxWidth_{0}, maxHeight_{0}, hasCooler_{0}, isColor_{0}, bitDepth_{0};
    std::atomic<int> startX_{0}, startY_{0};
    std::atomic<int> width_{0}, height_{0}, binning_{0}, imageType_{0};
    std::atomic<int> expStatus_{0};
    std::atomic<int> droppedFrames_{0};
    std::atomic<int> numSlots_{0}, uniDir_{0}, position_{0}, tevra_id_{0};
    mutable std::mutex textMutex_;  // guards the two names and the session below
    std::string name_;
    std::string tevraName_;

    // What the server was told to keep, to tell a restarted server again.
    struct Session {
        bool cameraHeld = false;  // from setupKolvi to closeKolvi
        bool wheelHeld = false;   // from openTevra to closeTevra
        bool regionSet = false;
        int region[4] = {0, 0, 0, 0};  // width, height, binning, image type
        bool originSet = false;
        int origin[2] = {0, 0};
        std::map<int, int> controls;  // control -> value last accepted
    };
    Session session_;
    Session session() const;
    void restoreCamera(const Session& s);

    // Exchanges one request line; on success `reply` holds the reply line.
    int exchange(const char* req, char* reply);
    // Exchanges a request whose reply is a count: the count, or -1.
    int countCommand(const char* req);
    // Exchanges a request whose reply is a status alone and returns that status.
    int statusCommand(const char* req);
    // Exchanges a "status value" request; `value` takes the second number when present.
    int statusValueCommand(const char* req, std::atomic<int>& value);
    // The common part of the two image commands; the server may wait `waitMs` first.
    int receiveImage(const char* req, void* buffer, uint64_t size, int waitMs);
    // Receives the raw payload into the buffer: 0 when all of it came, else -2.
    int receivePayload(unsigned char* buffer, uint64_t size);
};
