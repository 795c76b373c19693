// The simulated USB bus: the wheels, the open handles and the hidapi operations over them.
// One lock serialises everything; a held wheel makes its transfers wait (for tests that
// need a transfer in progress).
#pragma once

#include <hidapi.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "sim/hid-wheel/SimSettings.h"
#include "sim/hid-wheel/SimWheel.h"

class SimBus {
  public:
    // The one bus, set up from TEVRA_SIM at first use.
    static SimBus& instance();

    // Replaces every wheel; handles open on the old wheels are dead from now on.
    void configure(const std::vector<SimWheelSettings>& settings);
    int wheelCount();

    hid_device_info* enumerate(unsigned short vendor, unsigned short product);
    static void freeEnumeration(hid_device_info* devices);
    hid_device* open(const char* path);
    hid_device* open(unsigned short vendor, unsigned short product, const wchar_t* serial);
    void close(hid_device* device);
    int send(hid_device* device, const unsigned char* data, size_t length);
    int get(hid_device* device, unsigned char* data, size_t length);

    // Runs `work` on wheel `index` under the bus lock; false for a bad index.
    bool withWheel(int index, const std::function<void(SimWheel&)>& work);
    // Holds (or releases) the wheel's transfers.
    bool hold(int index, bool held);
    // Handles open now on wheel `index`, or -1 for a bad index.
    int openHandles(int index);

  private:
    SimBus();
    std::shared_ptr<SimWheel> find(const char* path);
    bool alive(hid_device* device);
    // Waits while the device's wheel is held; false when the device is dead by then.
    bool waitTurn(std::unique_lock<std::mutex>& lock, hid_device* device);

    std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::shared_ptr<SimWheel>> wheels_;
    std::set<hid_device*> handles_;
};
