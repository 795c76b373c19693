// The flat C interface: the id table, enumeration and the per-wheel gates.
//
// Each id has a gate of kGateLocks locks. A call that reaches a wheel holds the lock of its
// own function for its whole length, so TevraClose, which takes every lock of the gate,
// waits for the calls in progress. Whether an id is open and whether its gate is in use
// change together under tableMutex, and a caller marks itself busy under that same lock, so
// no caller can slip between a close's look at the busy flags and the gate's reuse.
#include "TevraFilter.h"

#include <hidapi.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "CTevra.h"

namespace {

constexpr unsigned short kVendorId = TEVRA_USB_VENDOR_ID;
constexpr unsigned short kProductId = TEVRA_PRODUCT_ID;
constexpr const char* kVersionText = "1, 2, 0, 3";
constexpr const char* kWheelName = "Tevra";
constexpr int kGateLocks = 32;
constexpr auto kBusyWaitStep = std::chrono::milliseconds(5);

// Gate indices of the calls that reach a wheel; the others are taken only by a close.
enum GateIndex {
    kGateGetProperty = 1,
    kGateGetPosition = 6,
    kGateSetPosition = 7,
    kGateSetDirection = 8,
    kGateGetDirection = 9,
    kGateSendCMD = 10,
    kGateSetRepeatTime = 11,
    kGateCalibrate = 12,
};

struct Gate {
    std::array<std::mutex, kGateLocks> locks;
    // Callers that announced themselves for a lock and have not yet left it. A count rather
    // than a flag, so that two callers of one function cannot clear each other's mark.
    std::array<std::atomic<int>, kGateLocks> busy{};
    bool initialised = false;  // guarded by tableMutex
};

using Path = std::array<char, TEVRA_PATH_SIZE>;

int iConnectedTevra = 0;
std::array<Path, TEVRA_MAX_WHEELS> DevPathScan{};
std::array<Path, TEVRA_MAX_WHEELS> DevPathArray{};
std::array<CTevra*, TEVRA_MAX_WHEELS> pTevra{};  // guarded by tableMutex
std::array<Gate, TEVRA_MAX_WHEELS> MutexCamPt;
std::mutex tableMutex;

bool isEmpty(const Path& path) {
    return path[0] == '\0';
}
bool samePath(const Path& a, const char* b) {
    return std::strncmp(a.data(), b, a.size()) == 0;
}
void setPath(Path& path, const char* text) {
    std::strncpy(path.data(), text, path.size() - 1);
    path.back() = '\0';
}

bool validId(int id) {
    return id >= 0 && id < TEVRA_MAX_WHEELS && !isEmpty(DevPathArray[id]);
}

CTevra* openWheel(int id) {
    std::lock_guard<std::mutex> guard(tableMutex);
    return pTevra[id];
}

void closeId(int id) {
    Gate& gate = MutexCamPt[id];
    bool gated = false;
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        if (pTevra[id] == nullptr) return;
        gated = gate.initialised;
    }
    if (gated)
        for (auto& lock : gate.locks) lock.lock();

    CTevra* wheel = nullptr;
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        wheel = pTevra[id];
        pTevra[id] = nullptr;
        gate.initialised = false;
    }
    if (wheel != nullptr) {
        wheel->close();
        delete wheel;
    }

    if (gated) {
        // Callers that were waiting for a lock find the wheel closed and leave; the gate is
        // reused only after every one of them has gone.
        for (int i = 0; i < kGateLocks; ++i) {
            gate.locks[i].unlock();
            while (gate.busy[i].load() > 0) std::this_thread::sleep_for(kBusyWaitStep);
        }
    }
}

// Runs `work` on the id's open wheel behind the gate lock `index`.
template <typename Work>
TevraErrorCode gated(int id, GateIndex index, Work work) {
    if (!validId(id)) return TevraBadId;
    Gate& gate = MutexCamPt[id];
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        if (!gate.initialised) return TevraClosed;
        gate.busy[index].fetch_add(1);
    }
    TevraErrorCode result = TevraClosed;
    {
        std::lock_guard<std::mutex> lock(gate.locks[index]);
        // Under the gate lock the wheel cannot be closed; it may have been closed before.
        if (CTevra* wheel = openWheel(id)) result = static_cast<TevraErrorCode>(work(*wheel));
    }
    gate.busy[index].fetch_sub(1);
    return result;
}

}  // namespace

extern "C" {

int TevraGetNum(void) {
    iConnectedTevra = 0;
    hid_device_info* devices = hid_enumerate(kVendorId, kProductId);
    for (const hid_device_info* device = devices; device != nullptr; device = device->next) {
        if (iConnectedTevra >= TEVRA_MAX_WHEELS) break;
        setPath(DevPathScan[iConnectedTevra], device->path != nullptr ? device->path : "");
        ++iConnectedTevra;
    }
    hid_free_enumeration(devices);

    auto found = [](const char* path) {
        for (int i = 0; i < iConnectedTevra; ++i)
            if (samePath(DevPathScan[i], path)) return true;
        return false;
    };

    // Open wheels that are gone are closed; a probe tells a vanished device at once.
    for (int id = 0; id < TEVRA_MAX_WHEELS; ++id) {
        CTevra* wheel = openWheel(id);
        if (wheel == nullptr) continue;
        int position = 0;
        if (wheel->getPosition(&position) == TevraGone || !found(wheel->path())) closeId(id);
    }

    std::array<bool, TEVRA_MAX_WHEELS> seen{};
    for (int i = 0; i < iConnectedTevra; ++i) {
        const char* path = DevPathScan[i].data();
        if (path[0] == '\0') continue;
        int owner = -1;
        for (int id = 0; id < TEVRA_MAX_WHEELS && owner < 0; ++id)
            if (samePath(DevPathArray[id], path)) owner = id;
        for (int id = 0; id < TEVRA_MAX_WHEELS && owner < 0; ++id) {
            if (isEmpty(DevPathArray[id])) {
                setPath(DevPathArray[id], path);
                owner = id;
            }
        }
        if (owner >= 0) seen[owner] = true;
    }
    for (int id = 0; id < TEVRA_MAX_WHEELS; ++id)
        if (!seen[id]) DevPathArray[id][0] = '\0';
    return iConnectedTevra;
}

TevraErrorCode TevraGetID(int index, int* id) {
    if (index < 0 || index >= iConnectedTevra) return TevraBadIndex;
    if (id == nullptr) return TevraBadId;
    for (int candidate = 0; candidate < TEVRA_MAX_WHEELS; ++candidate) {
        if (!isEmpty(DevPathArray[candidate]) &&
            samePath(DevPathArray[candidate], DevPathScan[index].data())) {
            *id = candidate;
            return TevraOk;
        }
    }
    *id = -1;
    return TevraBadIndex;
}

TevraErrorCode TevraGetProperty(int id, TevraInfo* info) {
    if (!validId(id)) return TevraBadId;
    if (info == nullptr) return TevraBadId;
    info->ID = id;
    info->slotNum = 0;
    std::memcpy(info->Name, kWheelName, std::strlen(kWheelName) + 1);
    return gated(id, kGateGetProperty,
                 [info](CTevra& wheel) { return wheel.getSlotNum(&info->slotNum); });
}

int TevraGetProductIDs(int* pids) {
    if (pids != nullptr) pids[0] = kProductId;
    return 1;
}

TevraErrorCode TevraOpen(int id) {
    if (!validId(id)) return TevraBadId;
    if (openWheel(id) != nullptr) return TevraOk;

    // The wheel is opened (a 200 ms version query) before it is published, so callers on
    // other threads never meet a half-opened wheel.
    auto* wheel = new CTevra;
    if (!wheel->open(DevPathArray[id].data())) {
        delete wheel;
        return TevraGone;
    }
    Gate& gate = MutexCamPt[id];
    std::lock_guard<std::mutex> guard(tableMutex);
    pTevra[id] = wheel;
    if (!gate.initialised) {
        for (auto& busy : gate.busy) busy.store(0);
        gate.initialised = true;
    }
    return TevraOk;
}

TevraErrorCode TevraClose(int id) {
    if (!validId(id)) return TevraBadId;
    closeId(id);
    return TevraOk;
}

TevraErrorCode TevraGetPosition(int id, int* position) {
    if (position == nullptr) return TevraBadId;
    return gated(id, kGateGetPosition,
                 [position](CTevra& wheel) { return wheel.getPosition(position); });
}

TevraErrorCode TevraSetPosition(int id, int position) {
    return gated(id, kGateSetPosition,
                 [position](CTevra& wheel) { return wheel.setPosition(position); });
}

TevraErrorCode TevraSetDirection(int id, bool direction) {
    return gated(id, kGateSetDirection, [direction](CTevra& wheel) {
        wheel.setDirection(direction);
        return TevraOk;
    });
}

TevraErrorCode TevraGetDirection(int id, bool* direction) {
    if (direction == nullptr) return TevraBadId;
    return gated(id, kGateGetDirection, [direction](CTevra& wheel) {
        *direction = wheel.direction();
        return TevraOk;
    });
}

TevraErrorCode TevraCalibrate(int id) {
    return gated(id, kGateCalibrate, [](CTevra& wheel) {
        const unsigned char command[CTevra::kHeaderLength] = {
            CTevra::kCommandReportId, CTevra::kMagic0, CTevra::kMagic1, CTevra::kGroupAct,
            CTevra::kActCalibrate};
        return wheel.sendCMD(command, CTevra::kHeaderLength, false, nullptr);
    });
}

TevraErrorCode TevraSendCMD(int id, unsigned char* command, int length, bool wantReply,
                            unsigned char* reply) {
    if (command == nullptr) return TevraBadId;
    return gated(id, kGateSendCMD,
                 [=](CTevra& wheel) { return wheel.sendCMD(command, length, wantReply, reply); });
}

TevraErrorCode TevraSetRepeatTime(int id, int limit) {
    return gated(id, kGateSetRepeatTime, [limit](CTevra& wheel) {
        wheel.setRetryLimit(limit);
        return TevraOk;
    });
}

const char* get_Tevra_SDK_Ver(void) {
    return kVersionText;
}

}  // extern "C"
