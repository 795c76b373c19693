#include "devices/Tevra.h"

#include <chrono>
#include <cstdio>

#include "TevraFilter.h"
#include "remote/Orvik.h"
#include "support/Yutil.h"

namespace {

constexpr int kPollMs = 1000;  // one position read per second while a move runs
constexpr const char* kErrorText = "Orvik/Tevra: error";
constexpr const char* kTimeoutText = "Orvik/Tevra: timeout";

}  // namespace

std::vector<Tevra::Description> Tevra::scan(Orvik* server) {
    std::vector<Description> wheels;
    const int count = server != nullptr ? server->getNumTevra() : TevraGetNum();
    for (int index = 0; index < count; ++index) {
        Description wheel;
        if (server != nullptr) {
            // The protocol names no index: every entry describes the server's one wheel.
            if (server->openTevra() != 0) continue;
            if (server->getProperty() != 0) {
                server->closeTevra();
                continue;
            }
            wheel.ID = server->tevra_id();
            wheel.slotNum = server->numSlots();
            wheel.Name = server->tevraName();
            server->closeTevra();
        } else {
            int id = -1;
            if (TevraGetID(index, &id) != TevraOk) continue;
            if (TevraOpen(id) != TevraOk) continue;
            TevraInfo info{};
            TevraGetProperty(id, &info);
            TevraClose(id);
            info.Name[sizeof info.Name - 1] = '\0';
            wheel.ID = info.ID;
            wheel.Name = info.Name;
            wheel.slotNum = info.slotNum;
        }
        wheels.push_back(wheel);
    }
    return wheels;
}

const char* Tevra::errorString(int code) {
    switch (code) {
        case kError:
            return kErrorText;
        case kTimeout:
            return kTimeoutText;
        default:
            return nullptr;
    }
}

Tevra::Tevra(std::shared_ptr<Orvik> server) : orvikServer(std::move(server)) {
    std::fprintf(stderr, "%s(%p)\n", "-[Tevra initWithServer:]",
                 static_cast<void*>(orvikServer.get()));
}

Tevra::~Tevra() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (count > 0) {
        count = 1;
        close();
    }
}

int Tevra::openDevice() {
    if (orvikServer) return orvikServer->openTevra() == 0 ? 0 : kError;
    return TevraOpen(identity) == TevraOk ? 0 : kError;
}

void Tevra::closeDevice() {
    if (orvikServer)
        orvikServer->closeTevra();
    else
        TevraClose(handle);
}

int Tevra::open() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (handle == identity) {
        ++count;
        return 0;
    }
    const int result = openDevice();
    if (result != 0) return result;
    handle = identity;
    count = 1;
    return 0;
}

void Tevra::close() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (count <= 0) return;
    if (--count > 0) return;
    // Holds taken before setup() opened nothing, so there is nothing to give back.
    if (handle >= 0) closeDevice();
    handle = -1;
}

int Tevra::readSlotCount(int* slots) {
    if (orvikServer) {
        if (orvikServer->getProperty() != 0) return kError;
        *slots = orvikServer->numSlots();
        return 0;
    }
    TevraInfo info{};
    if (TevraGetProperty(handle, &info) != TevraOk) return kError;
    *slots = info.slotNum;
    return 0;
}

int Tevra::readPosition(int* position) {
    if (orvikServer) {
        if (orvikServer->getPosition() != 0) return kError;
        *position = orvikServer->position();
        return 0;
    }
    return TevraGetPosition(handle, position) == TevraOk ? 0 : kError;
}

int Tevra::startMove(int slot) {
    if (orvikServer) return orvikServer->setPosition(slot) == 0 ? 0 : kError;
    return TevraSetPosition(handle, slot) == TevraOk ? 0 : kError;
}

int Tevra::startCalibration() {
    if (orvikServer) return orvikServer->calibrate() == 0 ? 0 : kError;
    return TevraCalibrate(handle) == TevraOk ? 0 : kError;
}

int Tevra::setup(int id) {
    std::fprintf(stderr, "%s(%d)\n", "-[Tevra setup:]", id);
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        identity = id;
    }
    const int opened = open();
    if (opened != 0) return opened;
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        int slots = 0;
        result = readSlotCount(&slots);
        if (result == 0) {
            numPos_.store(slots);
            updatePosition();
        }
    }
    close();
    return result;
}

int Tevra::updatePosition() {
    std::unique_lock<std::recursive_mutex> guard(lock_);
    std::fprintf(stderr, "%s:%p: ident=%d, handle=%d, count=%d\n", "-[Tevra updatePosition]",
                 static_cast<void*>(this), identity, handle, count);
    const int opened = open();
    if (opened != 0) return opened;
    int position = -1;
    const int result = readPosition(&position);
    if (result == 0) curPos_.store(position);
    close();
    return result;
}

int Tevra::moveToPosition(int slot) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::fprintf(stderr, "%s(%d): ident=%d\n", "-[Tevra moveToPosition:]", slot, identity);
    }
    const int opened = open();
    if (opened != 0) return opened;
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        result = startMove(slot);
    }
    if (result == 0) result = waitForMove(kMoveSeconds);
    close();
    return result;
}

int Tevra::calibrate() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::fprintf(stderr, "%s:%p: ident=%d, handle=%d\n", "-[Tevra calibrate]",
                     static_cast<void*>(this), identity, handle);
    }
    const int opened = open();
    if (opened != 0) return opened;
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        result = startCalibration();
    }
    if (result == 0) result = waitForMove(kCalibrateSeconds);
    close();
    return result;
}

int Tevra::waitForMove(int seconds) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::fprintf(stderr, "%s(%d) ident=%d\n", "-[Tevra waitForMove:]", seconds, identity);
    }
    const int opened = open();
    if (opened != 0) return opened;
    const auto start = std::chrono::steady_clock::now();
    int result = 0;
    for (;;) {
        // The sleeps run without the lock, so other operations may come in between polls.
        Ysleep(kPollMs);
        result = updatePosition();
        if (result != 0) break;
        if (curPos_.load() >= 0) break;
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
        if (waited.count() > seconds || givingUp_.load()) {
            result = kTimeout;
            break;
        }
    }
    close();
    return result;
}
