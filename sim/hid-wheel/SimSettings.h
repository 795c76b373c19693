// The settings of the simulated wheels and their parser.
//
// Text form: wheels are separated by ';' or new lines; a wheel is a list of key=value
// settings separated by ',' or blanks; '#' starts a comment that runs to the end of the
// line. A wheel may also be the bare word "wheel" (all defaults); the text "none" means no
// wheels. See docs/simulated-wheel.md for the keys.
#pragma once

#include <string>
#include <vector>

struct SimWheelSettings {
    int slots = 7;           // slots of part one (the only part in the standard layout)
    bool extended = false;   // two-part wheel with the extended status layout
    int slots2 = 5;          // slots of part two (extended layout only)
    int version = -1;        // firmware version byte; -1: 15 standard, 16 extended
    int position = 0;        // 0-based slot at start
    int moveMs = 600;        // time of any move
    int slotMs = 150;        // extra time per slot travelled
    int calibrateMs = 2000;  // time of a calibration
    int miss = 0;            // the next N moves stop one slot past the target; -1 always
    int errors = 0;          // the next N moves end in the error state; -1 always
    bool noInfo = false;     // reports no slot information until calibrated
    bool error = false;      // starts in the error state
    bool openFails = false;  // hid_open_path fails
    bool plugged = true;     // connected at start
    int refuseSends = 0;     // the next N command transfers are refused; -1 always
    int refuseGets = 0;      // the next N reply transfers are refused; -1 always
    int refuseErrno = 5;     // errno of a refused transfer (EIO)
    int vendor = -1;         // USB vendor id; -1: the Tevra vendor id
    int product = -1;        // USB product id; -1: the Tevra product id
    std::string path;        // HID path; empty: "tevrasim:<index>"
    std::string serial;      // serial number text; empty: "SIM<index>"

    int totalSlots() const { return extended ? slots + slots2 - 1 : slots; }
};

// Parses the text form into `wheels`. On a mistake returns false and describes it in
// `error`; `wheels` is then left empty.
bool parseSimSettings(const std::string& text, std::vector<SimWheelSettings>& wheels,
                      std::string& error);

// The wheels of TEVRA_SIM (a file path, or the settings themselves); one default wheel when
// the variable is unset or empty. A mistake is reported on standard error and gives no
// wheels.
std::vector<SimWheelSettings> simSettingsFromEnvironment();
