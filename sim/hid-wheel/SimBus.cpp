/*
 * Runs one process-wide simulated HID bus under a single mutex: configure builds the wheels,
 * enumerate and open expose plugged ones through hidapi structures, and send and get hand each
 * transfer to its wheel once waitTurn lets it through. A handle records the wheel's generation
 * when it is opened. After an unplug or a reconfigure the handle fails with ENODEV, even if the
 * wheel comes back.
 */
#include "sim/hid-wheel/SimBus.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

// A handle keeps its wheel alive and remembers the wheel's plug generation: after an
// unplug the handle is dead for good, as a hidraw file is.
struct hid_device_ {
    // Shared ownership keeps the wheel readable by alive() after configure drops it from wheels_.
    std::shared_ptr<SimWheel> wheel;
    unsigned generation;
};

namespace {

// Each char becomes one wchar_t by value. wcsdup allocates with malloc, so freeEnumeration
// releases the copy with free.
wchar_t* wideCopy(const std::string& text) {
    const std::wstring wide(text.begin(), text.end());
    return wcsdup(wide.c_str());
}

constexpr const char* kManufacturer = "Orvik";
constexpr const char* kProduct = "Tevra filter wheel (simulated)";
constexpr unsigned short kRelease = 0x0100;

}  // namespace

SimBus& SimBus::instance() {
    // Never destroyed: a program may still turn a wheel from a thread while it exits.
    static SimBus* const bus = new SimBus;
    return *bus;
}

SimBus::SimBus() {
    configure(simSettingsFromEnvironment());
}

// Unplugging each old wheel bumps its generation, so every handle on it is dead. Clearing held and
// notifying wakes transfers blocked in waitTurn, which then find their device dead. New wheels are
// indexed in settings order, and the index sets their default paths and serials.
void SimBus::configure(const std::vector<SimWheelSettings>& settings) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& wheel : wheels_) {
        wheel->setPlugged(false);
        wheel->held = false;
    }
    released_.notify_all();
    wheels_.clear();
    for (size_t i = 0; i < settings.size(); ++i)
        wheels_.push_back(std::make_shared<SimWheel>(settings[i], static_cast<int>(i)));
}

int SimBus::wheelCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(wheels_.size());
}

// Appends through next, the address of the last link, so the list keeps wheels_ order. A zero
// vendor or product matches any. The caller frees the list with freeEnumeration.
hid_device_info* SimBus::enumerate(unsigned short vendor, unsigned short product) {
    std::lock_guard<std::mutex> guard(mutex_);
    hid_device_info* first = nullptr;
    hid_device_info** next = &first;
    for (const auto& wheel : wheels_) {
        if (!wheel->plugged()) continue;
        if (vendor != 0 && wheel->vendor() != vendor) continue;
        if (product != 0 && wheel->product() != product) continue;
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        if (info == nullptr) break;
        info->path = strdup(wheel->path().c_str());
        info->vendor_id = wheel->vendor();
        info->product_id = wheel->product();
        info->serial_number = wideCopy(wheel->serial());
        info->release_number = kRelease;
        info->manufacturer_string = wideCopy(kManufacturer);
        info->product_string = wideCopy(kProduct);
        info->interface_number = 0;
        info->bus_type = HID_API_BUS_USB;
        *next = info;
        next = &info->next;
    }
    return first;
}

void SimBus::freeEnumeration(hid_device_info* devices) {
    while (devices != nullptr) {
        hid_device_info* next = devices->next;
        std::free(devices->path);
        std::free(devices->serial_number);
        std::free(devices->manufacturer_string);
        std::free(devices->product_string);
        std::free(devices);
        devices = next;
    }
}

// The caller must hold mutex_. Only plugged wheels match, so an unplugged wheel's path gives
// ENOENT in open.
std::shared_ptr<SimWheel> SimBus::find(const char* path) {
    for (const auto& wheel : wheels_)
        if (wheel->plugged() && wheel->path() == path) return wheel;
    return nullptr;
}

hid_device* SimBus::open(const char* path) {
    if (path == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    auto wheel = find(path);
    if (wheel == nullptr || wheel->openFails()) {
        // ENOENT when no plugged wheel has the path, EACCES when the wheel is set to fail opens.
        errno = wheel == nullptr ? ENOENT : EACCES;
        return nullptr;
    }
    // Each open makes a new handle, so opening one path twice gives two handles, and openHandles
    // counts both.
    auto* device = new hid_device_{wheel, wheel->generation()};
    handles_.insert(device);
    return device;
}

// Takes the first plugged wheel with exactly this vendor and product, zero included, and a null
// serial accepts any. The lock is dropped before open(path), which locks the non-recursive mutex_
// itself.
hid_device* SimBus::open(unsigned short vendor, unsigned short product, const wchar_t* serial) {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& wheel : wheels_) {
            if (!wheel->plugged() || wheel->vendor() != vendor || wheel->product() != product)
                continue;
            const std::wstring wide(wheel->serial().begin(), wheel->serial().end());
            if (serial != nullptr && wide != serial) continue;
            path = wheel->path();
            break;
        }
    }
    // Wheel paths are never empty, because an empty setting falls back to a default, so an empty
    // path here means no match.
    return path.empty() ? nullptr : open(path.c_str());
}

void SimBus::close(hid_device* device) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handles_.erase(device) > 0) delete device;
}

bool SimBus::alive(hid_device* device) {
    return handles_.count(device) > 0 && device->wheel->plugged() &&
           device->wheel->generation() == device->generation;
}

// waiting counts the transfers blocked here, so tests can see one in progress. The wait ends when
// the wheel is released or the handle has died.
bool SimBus::waitTurn(std::unique_lock<std::mutex>& lock, hid_device* device) {
    if (!alive(device)) return false;
    SimWheel& wheel = *device->wheel;
    ++wheel.waiting;
    released_.wait(lock, [&] { return !wheel.held || !alive(device); });
    --wheel.waiting;
    return alive(device);
}

// The lock is held through the whole transfer, so transfers on all wheels run one at a time.
int SimBus::send(hid_device* device, const unsigned char* data, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waitTurn(lock, device)) {
        errno = ENODEV;
        return -1;
    }
    int error = 0;
    const int result = device->wheel->command(data, length, &error);
    if (result < 0) errno = error;
    return result;
}

int SimBus::get(hid_device* device, unsigned char* data, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waitTurn(lock, device)) {
        errno = ENODEV;
        return -1;
    }
    int error = 0;
    const int result = device->wheel->reply(data, length, &error);
    if (result < 0) errno = error;
    return result;
}

bool SimBus::withWheel(int index, const std::function<void(SimWheel&)>& work) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (index < 0 || index >= static_cast<int>(wheels_.size())) return false;
    work(*wheels_[index]);
    released_.notify_all();  // an unplug ends the waits of held transfers
    return true;
}

bool SimBus::hold(int index, bool held) {
    return withWheel(index, [held](SimWheel& wheel) { wheel.held = held; });
}

// Handles are matched by wheel pointer, so handles left on a wheel replaced by configure don't
// count for the new wheel at that index. Handles that died but were never closed still count.
int SimBus::openHandles(int index) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (index < 0 || index >= static_cast<int>(wheels_.size())) return -1;
    int count = 0;
    for (hid_device* device : handles_)
        if (device->wheel == wheels_[index]) ++count;
    return count;
}
