/*
 * Serves the first filter wheel the wheel library enumerates, with one mutex so that each library
 * call runs alone. The wheel's id is found lazily by findWheel, on the first count or openWheel,
 * and then reused by every other method. Those other methods return kNoWheel until an id is known,
 * and otherwise return the library's own code. The open_ flag records a successful open, so that
 * count skips enumeration and the destructor closes the wheel. Built without
 * ORVIK_SERVER_WITH_WHEEL, count reports 0 and every other method returns kNotBuilt.
 */
#include "orvik-server/WheelService.h"

#include "orvik-server/ServerStatus.h"

#ifdef ORVIK_SERVER_WITH_WHEEL
#include "libTevraFilter/include/TevraFilter.h"
#endif

namespace orviksrv {

#ifdef ORVIK_SERVER_WITH_WHEEL

namespace {
constexpr int kServedIndex = 0;  // the protocol names no wheel: we serve the first
constexpr size_t kMaxWheelName = 31;

// Copies at most `size` bytes, stops at a NUL, and keeps at most 31 characters. Spaces, control
// bytes and bytes above 0x7E become '_', so the name stays one token in a space-separated reply
// line: "EFW 7" becomes "EFW_7". An empty result becomes "Tevra".
std::string oneWord(const char* name, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && name[i] != '\0' && out.size() < kMaxWheelName; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        out += (c > 0x20 && c < 0x7F) ? static_cast<char>(c) : '_';
    }
    return out.empty() ? std::string("Tevra") : out;
}
}  // namespace

WheelService::~WheelService() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (open_) TevraClose(id_);
}

// Called only with mutex_ held. On failure it resets id_ to -1, so later calls answer kNoWheel
// instead of using an id that is no longer valid.
bool WheelService::findWheel() {
    int id = -1;
    if (TevraGetNum() < 1 || TevraGetID(kServedIndex, &id) != TevraOk || id < 0) {
        id_ = -1;
        return false;
    }
    id_ = id;
    return true;
}

int WheelService::count() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (open_) return 1;  // enumerating now would not tell more about the open wheel
    // While the wheel is closed, each count enumerates again, so a wheel plugged in later is found
    // and id_ is refreshed.
    return findWheel() ? 1 : 0;
}

int WheelService::openWheel() {
    const std::lock_guard<std::mutex> guard(mutex_);
    // The first open may come before any count, so the id is looked up here if it is still
    // unknown.
    if (id_ < 0 && !findWheel()) return kNoWheel;
    int rc = TevraOpen(id_);
    // One retry after enumerating again, since a replugged wheel can come back under a new id.
    if (rc == TevraBadId && findWheel()) rc = TevraOpen(id_);  // it was plugged anew
    if (rc == TevraOk) open_ = true;
    return rc;
}

int WheelService::closeWheel() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (id_ < 0) return kNoWheel;
    // The flag is cleared before the close, so the destructor does not close the wheel again even
    // when TevraClose fails.
    open_ = false;
    return TevraClose(id_);
}

int WheelService::getProperty(int* id, int* slots, std::string* name) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (id_ < 0) return kNoWheel;
    // Starts zeroed. The outputs below are written whatever rc is, so they mean something only
    // when rc is TevraOk.
    TevraInfo info{};
    const int rc = TevraGetProperty(id_, &info);
    *id = info.ID;
    *slots = info.slotNum;
    *name = oneWord(info.Name, sizeof info.Name);
    return rc;
}

int WheelService::getPosition(int* position) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (id_ < 0) return kNoWheel;
    return TevraGetPosition(id_, position);
}

int WheelService::setPosition(int slot) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (id_ < 0) return kNoWheel;
    TevraInfo info{};
    // A wheel that knows its slots gets only those; the library does not check.
    if (slot < 0 ||
        (TevraGetProperty(id_, &info) == TevraOk && info.slotNum > 0 && slot >= info.slotNum)) {
        // For example, with slotNum 5, slot 5 is refused and slot 4 is passed on. When the
        // property call fails or reports 0 slots, only negative slots are refused.
        return kBadArguments;
    }
    return TevraSetPosition(id_, slot);
}

int WheelService::calibrate() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (id_ < 0) return kNoWheel;
    return TevraCalibrate(id_);
}

int WheelService::getDirection(int* oneWay) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (id_ < 0) return kNoWheel;
    bool direction = false;
    const int rc = TevraGetDirection(id_, &direction);
    *oneWay = direction ? 1 : 0;
    return rc;
}

#else  // built without the wheel library: there is no wheel to serve

WheelService::~WheelService() = default;
bool WheelService::findWheel() {
    return false;
}
int WheelService::count() {
    return 0;
}
int WheelService::openWheel() {
    return kNotBuilt;
}
int WheelService::closeWheel() {
    return kNotBuilt;
}
int WheelService::getProperty(int*, int*, std::string*) {
    return kNotBuilt;
}
int WheelService::getPosition(int*) {
    return kNotBuilt;
}
int WheelService::setPosition(int) {
    return kNotBuilt;
}
int WheelService::calibrate() {
    return kNotBuilt;
}
int WheelService::getDirection(int*) {
    return kNotBuilt;
}

#endif

}  // namespace orviksrv
