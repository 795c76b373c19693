/*
 * Parses the simulated-wheel text into SimWheelSettings and reads it from the environment
 * variable, which holds either a regular file's path or the text itself. The text loses its '#'
 * comments and is split into wheels at ';' and newlines, with commas turned into blanks. Each
 * key=value item goes through a table of setters, and each setter checks its range before writing
 * a field.
 */
#include "sim/hid-wheel/SimSettings.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace {

constexpr int kMaxByte = 255;
constexpr int kMaxMs = 3600 * 1000;
constexpr int kMaxUsbId = 0xFFFF;
constexpr const char* kEnvironmentName = "TEVRA_SIM";

// Base 0 accepts decimal, 0x hex and leading-zero octal. errno is cleared first so that only this
// call's overflow counts, and the whole text must be consumed. Example: '0x10' gives 16, while
// '08' fails because strtol stops at the 8.
bool parseInt(const std::string& text, long lo, long hi, int& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value < lo || value > hi) return false;
    out = static_cast<int>(value);
    return true;
}

bool parseBool(const std::string& text, bool& out) {
    // The comma operator sets out and returns true in one statement. Any other spelling, such as
    // 'Yes', fails.
    if (text == "1" || text == "yes" || text == "true" || text == "on") return out = true, true;
    if (text == "0" || text == "no" || text == "false" || text == "off") return out = false, true;
    return false;
}

using Setter = std::function<bool(SimWheelSettings&, const std::string&)>;

Setter intSetter(int SimWheelSettings::*field, long lo, long hi) {
    return [=](SimWheelSettings& s, const std::string& v) { return parseInt(v, lo, hi, s.*field); };
}
Setter boolSetter(bool SimWheelSettings::*field) {
    return [=](SimWheelSettings& s, const std::string& v) { return parseBool(v, s.*field); };
}
// Empty text is refused, so path and serial keep their index-based defaults unless they are given
// non-empty text.
Setter textSetter(std::string SimWheelSettings::*field, size_t maxLength) {
    return [=](SimWheelSettings& s, const std::string& v) {
        if (v.empty() || v.size() > maxLength) return false;
        s.*field = v;
        return true;
    };
}

// The table is built once on first use, and keys match exactly, case included. Position allows up
// to twice the byte range for two-part wheels, and parseWheel then checks it against the real slot
// count.
const std::map<std::string, Setter>& setters() {
    static const std::map<std::string, Setter> table = {
        {"slots", intSetter(&SimWheelSettings::slots, 1, kMaxByte)},
        {"extended", boolSetter(&SimWheelSettings::extended)},
        {"slots2", intSetter(&SimWheelSettings::slots2, 1, kMaxByte)},
        {"version", intSetter(&SimWheelSettings::version, 0, kMaxByte)},
        {"position", intSetter(&SimWheelSettings::position, 0, 2L * kMaxByte)},
        {"move_ms", intSetter(&SimWheelSettings::moveMs, 0, kMaxMs)},
        {"slot_ms", intSetter(&SimWheelSettings::slotMs, 0, kMaxMs)},
        {"calibrate_ms", intSetter(&SimWheelSettings::calibrateMs, 0, kMaxMs)},
        {"miss", intSetter(&SimWheelSettings::miss, -1, 1000000)},
        {"errors", intSetter(&SimWheelSettings::errors, -1, 1000000)},
        {"noinfo", boolSetter(&SimWheelSettings::noInfo)},
        {"error", boolSetter(&SimWheelSettings::error)},
        {"open_fails", boolSetter(&SimWheelSettings::openFails)},
        {"plugged", boolSetter(&SimWheelSettings::plugged)},
        {"refuse_sends", intSetter(&SimWheelSettings::refuseSends, -1, 1000000)},
        {"refuse_gets", intSetter(&SimWheelSettings::refuseGets, -1, 1000000)},
        {"refuse_errno", intSetter(&SimWheelSettings::refuseErrno, 1, 4095)},
        {"vendor", intSetter(&SimWheelSettings::vendor, 0, kMaxUsbId)},
        {"product", intSetter(&SimWheelSettings::product, 0, kMaxUsbId)},
        {"path", textSetter(&SimWheelSettings::path, 255)},
        {"serial", textSetter(&SimWheelSettings::serial, 63)},
    };
    return table;
}

// Drops the text from '#' up to, but not including, the newline, so the line break still separates
// wheels. Example: 'slots=5 # x\nwheel' becomes 'slots=5 \nwheel'.
std::string withoutComments(const std::string& text) {
    std::string out;
    bool comment = false;
    for (char c : text) {
        if (c == '#') comment = true;
        if (c == '\n') comment = false;
        if (!comment) out += c;
    }
    return out;
}

// Reads blank-separated items, and a bare 'wheel' is skipped wherever it stands. Later keys
// override earlier ones. The value is everything after the first '=', so 'path=a=b' gives 'a=b'.
bool parseWheel(const std::string& text, SimWheelSettings& wheel, std::string& error) {
    std::string item;
    std::istringstream items(text);
    while (items >> item) {
        if (item == "wheel") continue;
        const auto eq = item.find('=');
        if (eq == std::string::npos) {
            error = "setting without a value: '" + item + "'";
            return false;
        }
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        const auto setter = setters().find(key);
        if (setter == setters().end()) {
            error = "unknown setting '" + key + "'";
            return false;
        }
        if (!setter->second(wheel, value)) {
            error = "bad value for '";
            error.append(key).append("': '").append(value).append("'");
            return false;
        }
    }
    // Checked only after every item, so the order of items is free. 'position=8,extended=yes'
    // passes with the default 7+5-1=11 slots, while 'position=8' alone fails against 7 slots.
    if (wheel.position >= wheel.totalSlots()) {
        error = "position " + std::to_string(wheel.position) + " is beyond the wheel's slots";
        return false;
    }
    return true;
}

bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n,;") == std::string::npos;
}

// Only whitespace is trimmed, so 'none;' does not match the none check.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

bool parseSimSettings(const std::string& text, std::vector<SimWheelSettings>& wheels,
                      std::string& error) {
    // Cleared first so that a failed parse always leaves wheels empty.
    wheels.clear();
    const std::string clean = withoutComments(text);
    // Blank text is an error. Only the word 'none' gives an empty list with success.
    if (isBlank(clean)) {
        error = "no wheels given (write \"none\" for none)";
        return false;
    }
    if (trimmed(clean) == "none") return true;

    std::string part;
    // Runs one past the end so that the last wheel is flushed without a trailing separator.
    for (size_t i = 0; i <= clean.size(); ++i) {
        const bool end = i == clean.size() || clean[i] == ';' || clean[i] == '\n';
        if (!end) {
            part += clean[i] == ',' ? ' ' : clean[i];
            continue;
        }
        // Empty parts from ';;' or blank lines add no wheel, so the index in error messages counts
        // accepted wheels only.
        if (!isBlank(part)) {
            SimWheelSettings wheel;
            if (!parseWheel(part, wheel, error)) {
                error.insert(0, "wheel " + std::to_string(wheels.size()) + ": ");
                wheels.clear();
                return false;
            }
            wheels.push_back(wheel);
        }
        part.clear();
    }
    return true;
}

// An unset or empty variable yields one default wheel. A value naming a regular file is read
// whole. Any other value, including a path to a missing file, is parsed as settings text.
std::vector<SimWheelSettings> simSettingsFromEnvironment() {
    const char* value = std::getenv(kEnvironmentName);
    if (value == nullptr || *value == '\0') return {SimWheelSettings{}};

    std::string text = value;
    struct stat info {};
    if (stat(value, &info) == 0 && S_ISREG(info.st_mode)) {
        std::ifstream file(value);
        if (!file.is_open()) {
            std::fprintf(stderr, "tevrasim: cannot read %s; no wheels\n", value);
            return {};
        }
        std::ostringstream content;
        content << file.rdbuf();
        text = content.str();
    }
    std::vector<SimWheelSettings> wheels;
    std::string error;
    // On failure the parser has already emptied wheels, so no wheels are returned.
    if (!parseSimSettings(text, wheels, error))
        std::fprintf(stderr, "tevrasim: %s=%s: %s; no wheels\n", kEnvironmentName, value,
                     error.c_str());
    return wheels;
}
