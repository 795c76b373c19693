// hidapi's C interface over the simulated wheels. Loaded in place of the real hidapi
// (LD_PRELOAD, or linked before it), so the driver library runs unchanged on top of it.
// Every function that takes a device handle is here, so no simulated handle ever reaches
// the real library.
#include <hidapi.h>

#include <cerrno>
#include <cwchar>

#include "sim/hid-wheel/SimBus.h"

// C linkage and default visibility keep these symbols exported under their hidapi names even when
// the library is built with hidden visibility. That is what lets this library take the place of
// the real one.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kFailed = -1;
const wchar_t* const kNotSupported = L"not supported by the simulated wheel";
// Built from the hidapi header's macros, so the reported version is whatever header this file was
// compiled against.
const hid_api_version kVersion = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                  HID_API_VERSION_PATCH};

}  // namespace

// Calling instance() creates the bus singleton now rather than at the first enumeration.
SIM_EXPORT int hid_init(void) {
    SimBus::instance();
    return 0;
}

// Does nothing: the bus and its wheels keep their state until the process ends.
SIM_EXPORT int hid_exit(void) {
    return 0;
}

SIM_EXPORT hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    return SimBus::instance().enumerate(vendor_id, product_id);
}

SIM_EXPORT void hid_free_enumeration(hid_device_info* devs) {
    SimBus::freeEnumeration(devs);
}

SIM_EXPORT hid_device* hid_open(unsigned short vendor_id, unsigned short product_id,
                                const wchar_t* serial_number) {
    return SimBus::instance().open(vendor_id, product_id, serial_number);
}

SIM_EXPORT hid_device* hid_open_path(const char* path) {
    return SimBus::instance().open(path);
}

SIM_EXPORT int hid_send_feature_report(hid_device* dev, const unsigned char* data, size_t length) {
    return SimBus::instance().send(dev, data, length);
}

SIM_EXPORT int hid_get_feature_report(hid_device* dev, unsigned char* data, size_t length) {
    return SimBus::instance().get(dev, data, length);
}

SIM_EXPORT void hid_close(hid_device* dev) {
    SimBus::instance().close(dev);
}

// The wheel speaks only through feature reports: the other transfers are refused.
SIM_EXPORT int hid_write(hid_device*, const unsigned char*, size_t) {
    // Each refused transfer sets errno to EPIPE and returns -1.
    errno = EPIPE;
    return kFailed;
}
SIM_EXPORT int hid_read_timeout(hid_device*, unsigned char*, size_t, int) {
    errno = EPIPE;
    return kFailed;
}
SIM_EXPORT int hid_read(hid_device*, unsigned char*, size_t) {
    errno = EPIPE;
    return kFailed;
}
// Accepted and ignored, because every read here fails regardless of mode.
SIM_EXPORT int hid_set_nonblocking(hid_device*, int) {
    return 0;
}
SIM_EXPORT int hid_get_input_report(hid_device*, unsigned char*, size_t) {
    errno = EPIPE;
    return kFailed;
}
SIM_EXPORT int hid_get_manufacturer_string(hid_device*, wchar_t* string, size_t maxlen) {
    if (string == nullptr || maxlen == 0) return kFailed;
    // wcsncpy leaves no terminator when the text fills the buffer, so the next line cuts it at
    // maxlen - 1. For example, maxlen 3 gives "Or".
    std::wcsncpy(string, L"Orvik", maxlen);
    string[maxlen - 1] = L'\0';
    return 0;
}
SIM_EXPORT int hid_get_product_string(hid_device*, wchar_t* string, size_t maxlen) {
    if (string == nullptr || maxlen == 0) return kFailed;
    std::wcsncpy(string, L"Tevra filter wheel (simulated)", maxlen);
    string[maxlen - 1] = L'\0';
    return 0;
}
// Has no serial to report, so it always fails.
SIM_EXPORT int hid_get_serial_number_string(hid_device*, wchar_t*, size_t) {
    return kFailed;
}
SIM_EXPORT hid_device_info* hid_get_device_info(hid_device*) {
    return nullptr;
}
SIM_EXPORT int hid_get_indexed_string(hid_device*, int, wchar_t*, size_t) {
    return kFailed;
}
// The same static message is returned for any handle, including null.
SIM_EXPORT const wchar_t* hid_error(hid_device*) {
    return kNotSupported;
}
SIM_EXPORT const hid_api_version* hid_version(void) {
    return &kVersion;
}
SIM_EXPORT const char* hid_version_str(void) {
    return HID_API_VERSION_STR;
}
