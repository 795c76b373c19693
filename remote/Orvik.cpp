/*
 * Implements the client side of the protocol. Each command formats one line, exchanges it through
 * exchange or receiveImage, and parses the reply with scanInts, which clamps oversized numbers.
 * Getters store what they parse in the atomic caches. Setters that the server accepts also record
 * the value in session_ under textMutex_, and linkRestored replays session_ to a server that lost
 * it. setupKolvi, openTevra and receiveImage call open(), while closeKolvi, closeTevra and the end
 * of receiveImage call close().
 */
#include "remote/Orvik.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kCameraFields = 5;  // max width, max height, cooler, colour, bit depth
constexpr size_t kMaxWheelName = 63;

// Reads up to `n` whitespace-separated decimal numbers from the start of `text`, like
// scanf's "%d %d ..." but without its undefined behaviour on overflow (values are
// clamped). Returns how many were read; stops at the first field that is not a number.
int scanInts(const char* text, long* out, int n, const char** rest = nullptr) {
    // strtol skips leading whitespace, so the separators need no handling of their own, and end ==
    // p means no digits were found. For example, "0 640 x" with n = 3 reads 0 and 640, returns 2
    // and leaves `rest` at " x".
    const char* p = text;
    int found = 0;
    while (found < n) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(p, &end, 10);
        if (end == p) break;
        out[found++] = v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : v);
        p = end;
    }
    if (rest != nullptr) *rest = p;
    return found;
}

// A reply that is a status alone: its leading number, or 0 when it starts otherwise.
int leadingStatus(const char* reply) {
    long v = 0;
    // "107" gives 107, while an empty reply or one that starts with a word gives 0.
    return scanInts(reply, &v, 1) == 1 ? static_cast<int>(v) : 0;
}

}  // namespace

Orvik::Orvik(const char* host, int port, bool online) : TCPIP_Connection(host, port, online) {}

std::string Orvik::name() const {
    const std::lock_guard<std::mutex> guard(textMutex_);
    return name_;
}

void Orvik::setName(const std::string& name) {
    const std::lock_guard<std::mutex> guard(textMutex_);
    name_ = name;
}

std::string Orvik::tevraName() const {
    const std::lock_guard<std::mutex> guard(textMutex_);
    return tevraName_;
}

void Orvik::setTevraName(const std::string& name) {
    const std::lock_guard<std::mutex> guard(textMutex_);
    tevraName_ = name;
}

int Orvik::exchange(const char* req, char* reply) {
    reply[0] = '\0';  // offline exchanges leave it as it is: an empty reply means status 0
    return request(req, reply, kLineSize);
}

int Orvik::statusCommand(const char* req) {
    char reply[kLineSize];
    const int rc = exchange(req, reply);
    // A transport failure wins; only a completed exchange has its reply parsed.
    return rc != 0 ? rc : leadingStatus(reply);
}

int Orvik::statusValueCommand(const char* req, std::atomic<int>& value) {
    char reply[kLineSize];
    const int rc = exchange(req, reply);
    if (rc != 0) return rc;
    long v[2] = {0, 0};
    const int n = scanInts(reply, v, 2);
    // "0 2" stores 2 and returns 0, while "107" alone returns 107 and leaves the cache as it was.
    if (n >= 2) value.store(static_cast<int>(v[1]));
    return static_cast<int>(v[0]);
}

// ---- camera ------------------------------------------------------------------------

int Orvik::countCommand(const char* req) {
    char reply[kLineSize];
    if (exchange(req, reply) != 0) return -1;
    // A reply of "1" gives 1, while "104" (too many clients) gives -1.
    const int count = leadingStatus(reply);
    // The server's own statuses (such as "too many clients") are no count.
    return count >= 0 && count < kFirstServerStatus ? count : -1;
}

int Orvik::getNumKolvi() {
    return countCommand("KolviGetNum\n");
}

// The reply carries no status here: its first field is the maximum width. Fields are split on
// single spaces instead of scanInts, so an empty field keeps its place. For example, "1920 1080  1
// 12 Cam" stores 1920, 1080, 0, 1 and 12, and sets the name to "Cam".
int Orvik::getCameraProperty() {
    char reply[kLineSize];
    const int rc = exchange("KolviGetCameraProperty\n", reply);
    if (rc != 0) return rc;
    std::atomic<int>* const fields[kCameraFields] = {&maxWidth_, &maxHeight_, &hasCooler_,
                                                     &isColor_, &bitDepth_};
    const char* p = reply;
    for (int i = 0; i < kCameraFields; ++i) {
        fields[i]->store(*p == ' ' ? 0 : leadingStatus(p));  // an empty field reads 0
        p = std::strchr(p, ' ');
        if (p == nullptr) return 0;  // the line ends here: the rest stays as it was
        ++p;
    }
    setName(p);
    return 0;
}

Orvik::Session Orvik::session() const {
    const std::lock_guard<std::mutex> guard(textMutex_);
    return session_;
}

void Orvik::linkRestored() {
    // The session is copied under the lock, so the exchanges below run without holding textMutex_.
    const Session s = session();
    // A server that kept running still has the camera open: only a closed one is set up.
    char reply[kLineSize];
    if (s.cameraHeld && exchange("KolviGetROIFormat\n", reply) == 0 &&
        leadingStatus(reply) == kCameraNotOpen) {
        restoreCamera(s);
    }
    if (s.wheelHeld && connected()) {
        long v[2] = {0, 0};
        // Any non-zero status to the position query, such as kNoWheel, is taken as a closed wheel
        // and leads to a reopen.
        if (exchange("TevraGetPosition\n", reply) == 0 && scanInts(reply, v, 2) >= 1 && v[0] != 0) {
            statusCommand("TevraOpen\n");
        }
    }
}

// Open and init go first, since the server refuses camera commands before KolviOpenCamera. The
// replies' statuses are not checked; only a transport failure stops the replay.
void Orvik::restoreCamera(const Session& s) {
    std::vector<std::string> lines = {"KolviOpenCamera\n", "KolviInitCamera\n"};
    char req[kLineSize];
    if (s.regionSet) {
        std::snprintf(req, sizeof req, "KolviSetROIFormat %d %d %d %d\n", s.region[0], s.region[1],
                      s.region[2], s.region[3]);
        lines.emplace_back(req);
    }
    if (s.originSet) {
        std::snprintf(req, sizeof req, "KolviSetStartPos %d %d\n", s.origin[0], s.origin[1]);
        lines.emplace_back(req);
    }
    // std::map replays one value per control, in ascending control number.
    for (const auto& c : s.controls) {
        std::snprintf(req, sizeof req, "KolviSetControlValue %d %d\n", c.first, c.second);
        lines.emplace_back(req);
    }
    char reply[kLineSize];
    for (const std::string& line : lines) {
        if (exchange(line.c_str(), reply) != 0) return;  // lost again: the caller hears of it
    }
}

int Orvik::setupKolvi() {
    int rc = open();
    if (rc != 0) return rc;
    {
        const std::lock_guard<std::mutex> guard(textMutex_);
        // The hold is taken before the camera is opened and stays even if a step below fails, so a
        // reconnection still restores the camera until closeKolvi.
        session_.cameraHeld = true;
    }
    rc = statusCommand("KolviOpenCamera\n");
    if (rc != 0) return rc;
    rc = statusCommand("KolviInitCamera\n");
    if (rc != 0) return rc;
    char reply[kLineSize];
    rc = exchange("KolviGetCameraProperty\n", reply);
    if (rc != 0) return rc;
    long v[kCameraFields] = {};
    // Unlike getCameraProperty, this stops at the first non-number, so the name is not taken here
    // and fields beyond n keep their old values.
    const int n = scanInts(reply, v, kCameraFields);
    std::atomic<int>* const fields[kCameraFields] = {&maxWidth_, &maxHeight_, &hasCooler_,
                                                     &isColor_, &bitDepth_};
    for (int i = 0; i < n; ++i) fields[i]->store(static_cast<int>(v[i]));
    return 0;
}

int Orvik::closeKolvi() {
    // The hold is released and close() is called whatever the server answered.
    const int rc = statusCommand("KolviCloseCamera\n");
    {
        const std::lock_guard<std::mutex> guard(textMutex_);
        session_.cameraHeld = false;
    }
    close();
    return rc;
}

int Orvik::setControl(int control, int value) {
    char req[kLineSize];
    std::snprintf(req, sizeof req, "KolviSetControlValue %d %d\n", control, value);
    const int rc = statusCommand(req);
    if (rc == 0) {
        const std::lock_guard<std::mutex> guard(textMutex_);
        session_.controls[control] = value;
    }
    return rc;
}

int Orvik::getControl(int control, int* value) {
    char req[kLineSize];
    std::snprintf(req, sizeof req, "KolviGetControlValue %d\n", control);
    char reply[kLineSize];
    const int rc = exchange(req, reply);
    if (rc != 0) return rc;
    long v[2] = {0, 0};
    // The value is written only when the reply has a second number; the status is returned either
    // way.
    if (scanInts(reply, v, 2) >= 2 && value != nullptr) *value = static_cast<int>(v[1]);
    return static_cast<int>(v[0]);
}

int Orvik::setROIFormatW(int width, int height, int binning, int imageType) {
    char req[kLineSize];
    std::snprintf(req, sizeof req, "KolviSetROIFormat %d %d %d %d\n", width, height, binning,
                  imageType);
    const int rc = statusCommand(req);
    if (rc == 0) {
        const std::lock_guard<std::mutex> guard(textMutex_);
        session_.regionSet = true;
        const int region[4] = {width, height, binning, imageType};
        std::copy(region, region + 4, session_.region);
    }
    return rc;
}

int Orvik::getROIFormatW(int* width, int* height, int* binning, int* imageType) {
    char reply[kLineSize];
    const int rc = exchange("KolviGetROIFormat\n", reply);
    if (rc != 0) return rc;
    long v[5] = {0, 0, 0, 0, 0};
    const int n = scanInts(reply, v, 5);
    int* const outs[4] = {width, height, binning, imageType};
    std::atomic<int>* const cache[4] = {&width_, &height_, &binning_, &imageType_};
    const int status = static_cast<int>(v[0]);
    // v[0] is the status, so the outputs take v[1] onward. "0 640 480 1 0" fills all four outputs
    // and caches them. A non-zero status still fills the outputs with any numbers that follow it,
    // but leaves the cache unchanged.
    for (int i = 0; i + 1 < n; ++i) {
        if (outs[i] != nullptr) *outs[i] = static_cast<int>(v[i + 1]);
        if (status == 0) cache[i]->store(static_cast<int>(v[i + 1]));
    }
    return status;
}

int Orvik::setStartPosX(int x, int y) {
    char req[kLineSize];
    std::snprintf(req, sizeof req, "KolviSetStartPos %d %d\n", x, y);
    const int rc = statusCommand(req);
    if (rc == 0) {
        // The accepted origin is cached at once, without another query.
        startX_.store(x);
        startY_.store(y);
        const std::lock_guard<std::mutex> guard(textMutex_);
        session_.originSet = true;
        session_.origin[0] = x;
        session_.origin[1] = y;
    }
    return rc;
}

int Orvik::getStartPosX(int* x, int* y) {
    char reply[kLineSize];
    const int rc = exchange("KolviGetStartPos\n", reply);
    if (rc != 0) return rc;
    long v[3] = {0, 0, 0};
    const int n = scanInts(reply, v, 3);
    int* const outs[2] = {x, y};
    std::atomic<int>* const cache[2] = {&startX_, &startY_};
    const int status = static_cast<int>(v[0]);
    for (int i = 0; i + 1 < n; ++i) {
        if (outs[i] != nullptr) *outs[i] = static_cast<int>(v[i + 1]);
        if (status == 0) cache[i]->store(static_cast<int>(v[i + 1]));
    }
    return status;
}

int Orvik::startExposure() {
    const int rc = statusCommand("KolviStartExposure\n");
    // expStatus() reads 1 from now on, even before the first getExpStatus.
    if (rc == 0) expStatus_.store(1);
    return rc;
}

int Orvik::getExpStatus() {
    return statusValueCommand("KolviGetExpStatus\n", expStatus_);
}

int Orvik::stopExposure() {
    const int rc = statusCommand("KolviStopExposure\n");
    if (rc == kUnknownCommand) dropConnection();
    return rc;
}

int Orvik::getDataAfterExp(void* buffer, uint64_t size) {
    char req[kLineSize];
    // The size is sent so that the server can check it against the current region and answer
    // kBadPayloadSize when it differs.
    std::snprintf(req, sizeof req, "KolviGetDataAfterExp %" PRIu64 "\n", size);
    return receiveImage(req, buffer, size, 0);
}

int Orvik::startVideoCapture() {
    return statusCommand("KolviStartVideoCapture\n");
}

int Orvik::getVideoData(void* buffer, uint64_t size, int waitMs) {
    char req[kLineSize];
    std::snprintf(req, sizeof req, "KolviGetVideoData %" PRIu64 " %d\n", size, waitMs);
    // The server receives waitMs as given, but a negative wait is passed on locally as 0.
    return receiveImage(req, buffer, size, waitMs > 0 ? waitMs : 0);
}

int Orvik::getDroppedFrames() {
    return statusValueCommand("KolviGetDroppedFrames\n", droppedFrames_);
}

int Orvik::stopVideoCapture() {
    return statusCommand("KolviStopVideoCapture\n");
}

int Orvik::receiveImage(const char* req, void* buffer, uint64_t size, int waitMs) {
    int rc = open();
    if (rc != 0) return rc;
    // Held from the request to the last payload byte, so that no other request can come
    // between the reply line and the payload.
    const bool locked = mylock(lockSeconds());
    if (!locked) {
        // When the lock cannot be had within lockSeconds(), nothing is sent.
        rc = kErrLock;
    } else {
        char reply[kLineSize];
        reply[0] = '\0';
        rc = requestLine(req, reply, kLineSize, waitMs);
        if (rc == 0) rc = leadingStatus(reply);
        // When offline, the payload is not read at all.
        if (rc == 0 && online_) {
            rc = receivePayload(static_cast<unsigned char*>(buffer), size);
            // The rest of this image may still come: it must not be read as the next reply.
            if (rc != 0) dropConnection();
        }
        myunlock();
    }
    close();
    return rc;
}

// The number of receive calls is bounded by size / kPayloadDivisor, and each call waits at most
// payloadWaitMs_ for data. A 1,000,000-byte frame allows 23,809 calls. A payload of 1 to 41 bytes
// allows none and so always returns kShortPayload. A poll timeout or error, or a recv that returns
// 0 or fails, ends the loop early. An EINTR is retried.
int Orvik::receivePayload(unsigned char* buffer, uint64_t size) {
    const int s = sock_.load();
    const int waitMs = payloadWaitMs_.load();
    const uint64_t maxCalls = size / kPayloadDivisor;
    uint64_t received = 0;
    for (uint64_t call = 0; call < maxCalls && received < size; ++call) {
        pollfd p{s, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, waitMs);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) break;
        ssize_t n;
        do {
            n = ::recv(s, buffer + received, size - received, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) break;
        received += static_cast<uint64_t>(n);
    }
    return received < size ? kShortPayload : 0;
}

// ---- filter wheel ------------------------------------------------------------------

int Orvik::getNumTevra() {
    return countCommand("TevraGetNum\n");
}

int Orvik::openTevra() {
    const int rc = open();
    if (rc != 0) return rc;
    {
        const std::lock_guard<std::mutex> guard(textMutex_);
        // As with the camera, the hold stays even when TevraOpen fails, so a reconnection reopens
        // the wheel.
        session_.wheelHeld = true;
    }
    return statusCommand("TevraOpen\n");
}

int Orvik::closeTevra() {
    // The hold is released and close() is called whatever the server answered.
    const int rc = statusCommand("TevraClose\n");
    {
        const std::lock_guard<std::mutex> guard(textMutex_);
        session_.wheelHeld = false;
    }
    close();
    return rc;
}

int Orvik::getProperty() {
    char reply[kLineSize];
    const int rc = exchange("TevraGetProperty\n", reply);
    if (rc != 0) return rc;
    long v[3] = {0, 0, 0};
    const char* rest = reply;
    // `rest` is left just after the last number read. For example, "0 1 5 EFW" caches id 1 and 5
    // slots, then takes "EFW" as the name.
    const int n = scanInts(reply, v, 3, &rest);
    if (n >= 2) tevra_id_.store(static_cast<int>(v[1]));
    if (n >= 3) numSlots_.store(static_cast<int>(v[2]));
    const int status = static_cast<int>(v[0]);
    // The name is taken only after a full, successful reply. It is the first whitespace-delimited
    // word, cut to 63 characters, and an empty word leaves the old name.
    if (status == 0 && n == 3) {
        while (*rest == ' ') ++rest;
        const size_t len = std::strcspn(rest, " \t\r\n");
        if (len > 0) setTevraName(std::string(rest, len < kMaxWheelName ? len : kMaxWheelName));
    }
    return status;
}

int Orvik::getDirection() {
    return statusValueCommand("TevraGetDirection\n", uniDir_);
}

int Orvik::getPosition() {
    return statusValueCommand("TevraGetPosition\n", position_);
}

int Orvik::setPosition(int slot) {
    char req[kLineSize];
    std::snprintf(req, sizeof req, "TevraSetPosition %d\n", slot);
    return statusCommand(req);
}

int Orvik::calibrate() {
    return statusCommand("TevraCalibrate\n");
}
