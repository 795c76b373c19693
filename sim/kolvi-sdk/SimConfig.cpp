/*
 * Turns configuration text into a list of CameraSpec records. splitStatements cuts the text at
 * line ends and unquoted ';' and drops '#' comments, splitWords splits each statement at blanks
 * with quotes grouping, and parseCamera feeds each key=value to applySetting, which checks ranges
 * and sets fields, injected faults included. parse then fills in missing ids, seeds and names and
 * rejects duplicate ids, writing the caller's config only when everything succeeded.
 * environmentText yields either a regular file named by KOLVI_SIM (capped at 64 KiB) or the
 * variable's own text, and fromText falls back to defaults() with a message on any error.
 */
#include "SimConfig.h"

#include <sys/stat.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace kolvisim {
namespace {

constexpr int kMinSide = 16;
constexpr int kMaxSide = 20000;
constexpr int kMinBits = 8;
constexpr int kMaxBits = 16;
// Configuration files larger than 64 KiB are refused.
constexpr size_t kMaxFileBytes = size_t{64} * 1024;

// Splits one statement into words at blanks; double quotes group a value with blanks.
bool splitWords(const std::string& statement, std::vector<std::string>* words, std::string* error) {
    std::string word;
    bool inQuotes = false;
    // any records that a word has begun, so a pair of quotes with nothing between gives an empty
    // word, while runs of blanks give none; name="a b" becomes the single word name=a b, the
    // quotes dropped.
    bool any = false;
    for (const char c : statement) {
        if (c == '"') {
            inQuotes = !inQuotes;
            any = true;
        } else if (!inQuotes && (c == ' ' || c == '\t' || c == '\r')) {
            if (any) words->push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (inQuotes) {
        *error = "unclosed quote in \"" + statement + "\"";
        return false;
    }
    if (any) words->push_back(word);
    return true;
}

// The whole text must be one base-10 number within lo..hi: "12x", overflow and empty text fail,
// while strtol still accepts a leading sign or blanks.
bool parseLong(const std::string& text, long lo, long hi, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// As parseLong, but also rejects infinities and NaN.
bool parseDouble(const std::string& text, double lo, double hi, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Accepts only these eight exact lower-case words; *out is written only on success.
bool parseFlag(const std::string& text, bool* out) {
    if (text == "1" || text == "yes" || text == "true" || text == "on") {
        *out = true;
        return true;
    }
    if (text == "0" || text == "no" || text == "false" || text == "off") {
        *out = false;
        return true;
    }
    return false;
}

// Splits at commas: "a,,b" yields an empty middle item, "a," yields only "a", and empty text
// yields no items.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) items.push_back(item);
    return items;
}

// Sets the fault's flag through a member pointer; an unknown name returns false, and naming a
// fault twice just sets it again.
bool applyFault(const std::string& fault, CameraSpec* cam) {
    static const std::map<std::string, bool CameraSpec::*> kFaults = {
        {"open", &CameraSpec::failOpen},
        {"exposure", &CameraSpec::failExposure},
        {"stuck", &CameraSpec::stuckExposure},
        {"novideo", &CameraSpec::noVideo},
        {"temperature", &CameraSpec::failTemperature},
        {"roi", &CameraSpec::failROI},
        {"startpos", &CameraSpec::failStartPos},
        {"stop", &CameraSpec::failStop},
        {"read", &CameraSpec::failRead},
        {"startvideo", &CameraSpec::failStartVideo},
        {"stopvideo", &CameraSpec::failStopVideo},
    };
    const auto it = kFaults.find(fault);
    if (it == kFaults.end()) return false;
    cam->*(it->second) = true;
    return true;
}

// Applies one key=value to a camera; false with *error set when either is wrong.
bool applySetting(const std::string& key, const std::string& value, CameraSpec* cam,
                  std::string* error) {
    long n = 0;
    bool ok = true;
    if (key == "name") {
        // Names must be 1 to 63 characters long.
        ok = !value.empty() && value.size() < 64;
        if (ok) cam->name = value;
    } else if (key == "id") {
        ok = parseLong(value, 0, 255, &n);
        if (ok) cam->id = static_cast<int>(n);
    } else if (key == "width" || key == "height") {
        ok = parseLong(value, kMinSide, kMaxSide, &n);
        // The conditional picks which field to assign to.
        if (ok) (key == "width" ? cam->width : cam->height) = static_cast<int>(n);
    } else if (key == "size") {
        // Expects WIDTHxHEIGHT split at the first 'x', as in 1920x1080, with both sides in the
        // side range.
        const size_t x = value.find('x');
        long wv = 0;
        long hv = 0;
        ok = x != std::string::npos && parseLong(value.substr(0, x), kMinSide, kMaxSide, &wv) &&
             parseLong(value.substr(x + 1), kMinSide, kMaxSide, &hv);
        if (ok) {
            cam->width = static_cast<int>(wv);
            cam->height = static_cast<int>(hv);
        }
    } else if (key == "color" || key == "colour") {
        ok = parseFlag(value, &cam->color);
    } else if (key == "cooler") {
        ok = parseFlag(value, &cam->cooler);
    } else if (key == "covered") {
        ok = parseFlag(value, &cam->covered);
    } else if (key == "bits") {
        ok = parseLong(value, kMinBits, kMaxBits, &n);
        if (ok) cam->bits = static_cast<int>(n);
    } else if (key == "seed") {
        // Seed 0 is accepted and later means a seed derived from the camera's index.
        ok = parseLong(value, 0, 2147483647L, &n);
        if (ok) cam->seed = static_cast<uint32_t>(n);
    } else if (key == "fault") {
        // A list such as fault=open,stuck; the first unknown name fails the whole camera, and an
        // empty value sets no fault.
        for (const std::string& f : splitList(value)) {
            if (!applyFault(f, cam)) {
                *error = "unknown fault \"" + f + "\"";
                return false;
            }
        }
    } else if (key == "refuse") {
        for (const std::string& c : splitList(value)) {
            // Each refused control must be a number 0..63.
            if (!parseLong(c, 0, 63, &n)) {
                *error = "bad control number \"" + c + "\" in refuse=";
                return false;
            }
            cam->refused.insert(static_cast<int>(n));
        }
    } else {
        // Every other key is a number with its own range, so fwhm=60 or ambient=-50 is rejected.
        static const std::map<std::string,
                              std::pair<double CameraSpec::*, std::pair<double, double>>>
            kNumbers = {
                {"pixel", {&CameraSpec::pixelSize, {0.5, 50.0}}},
                {"fwhm", {&CameraSpec::fwhm, {0.5, 50.0}}},
                {"stars", {&CameraSpec::stars, {0.0, 20000.0}}},
                {"sky", {&CameraSpec::sky, {0.0, 1.0e6}}},
                {"ambient", {&CameraSpec::ambient, {-40.0, 50.0}}},
                {"readnoise", {&CameraSpec::readNoise, {0.0, 1000.0}}},
                {"fullwell", {&CameraSpec::fullWell, {100.0, 1.0e7}}},
                {"dark", {&CameraSpec::dark, {0.0, 1.0e5}}},
            };
        const auto it = kNumbers.find(key);
        if (it == kNumbers.end()) {
            *error = "unknown key \"" + key + "\"";
            return false;
        }
        const auto& range = it->second.second;
        // parseDouble writes the field only when the value is valid.
        ok = parseDouble(value, range.first, range.second, &(cam->*(it->second.first)));
    }
    if (!ok) *error = "bad value \"" + value + "\" for " + key;
    return ok;
}

// words[0] is the statement word itself and is skipped; each word splits at its first '=', so a
// value may contain '=', and a later repeat of a key overrides the earlier one.
bool parseCamera(const std::vector<std::string>& words, CameraSpec* cam, std::string* error) {
    for (size_t i = 1; i < words.size(); ++i) {
        const size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "expected key=value, found \"" + words[i] + "\"";
            return false;
        }
        if (!applySetting(words[i].substr(0, eq), words[i].substr(eq + 1), cam, error)) {
            return false;
        }
    }
    return true;
}

// A line end resets both comment and quote state, so an unclosed quote is confined to its line and
// then reported by splitWords; '#' and ';' inside quotes are kept.
std::vector<std::string> splitStatements(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    bool comment = false;
    bool inQuotes = false;
    for (const char c : text) {
        if (c == '\n') {
            comment = false;
            inQuotes = false;
            out.push_back(current);
            current.clear();
        } else if (comment) {
            continue;
        } else if (c == '"') {
            inQuotes = !inQuotes;
            current += c;
        } else if (c == '#' && !inQuotes) {
            comment = true;
        } else if (c == ';' && !inQuotes) {
            out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The tail is always added, so empty statements occur and parse skips them.
    out.push_back(current);
    return out;
}

// "Kolvi KC-219M Cool": M monochrome or C colour; " Cool" with a cooler.
std::string modelName(const CameraSpec& cam) {
    return std::string("Kolvi KC-219") + (cam.color ? "C" : "M") + (cam.cooler ? " Cool" : "");
}

}  // namespace

// One camera with CameraSpec's default fields, id 0 and seed 1: mono with a cooler, so named
// "Kolvi KC-219M Cool".
SimConfig SimConfig::defaults() {
    SimConfig config;
    config.cameras.emplace_back();
    CameraSpec& cam = config.cameras.back();
    cam.id = 0;
    cam.seed = 1;
    cam.name = modelName(cam);
    return config;
}

bool SimConfig::parse(const std::string& text, SimConfig* config, std::string* error) {
    // Work is built into a local value so *config is untouched on every failing path.
    SimConfig result;
    bool sawNone = false;
    bool sawAny = false;
    for (const std::string& statement : splitStatements(text)) {
        std::vector<std::string> words;
        if (!splitWords(statement, &words, error)) return false;
        if (words.empty()) continue;
        sawAny = true;
        // "none" counts only alone; "none x" is an unknown statement.
        if (words[0] == "none" && words.size() == 1) {
            sawNone = true;
        } else if (words[0] == "camera") {
            CameraSpec cam;
            if (!parseCamera(words, &cam, error)) return false;
            result.cameras.push_back(cam);
        } else {
            *error = "unknown statement \"" + words[0] + "\"";
            return false;
        }
    }
    if (sawNone && !result.cameras.empty()) {
        *error = "\"none\" together with cameras";
        return false;
    }
    // Text holding only blanks, empty statements or comments gives the default camera; "none"
    // alone counts as content and gives no camera at all.
    if (!sawAny) {
        *config = defaults();
        return true;
    }
    std::set<int> ids;
    // An unset id becomes the index, so "camera; camera id=0" gives the first camera id 0 and then
    // fails on the second as a duplicate; seeds become index + 1, never 0.
    for (size_t i = 0; i < result.cameras.size(); ++i) {
        CameraSpec& cam = result.cameras[i];
        if (cam.id < 0) cam.id = static_cast<int>(i);
        if (cam.seed == 0) cam.seed = static_cast<uint32_t>(i + 1);
        if (cam.name.empty()) cam.name = modelName(cam);
        if (!ids.insert(cam.id).second) {
            *error = "two cameras with id " + std::to_string(cam.id);
            return false;
        }
    }
    *config = result;
    return true;
}

// Unset gives empty text and no error; a value naming a regular file gives the file's contents;
// any other value, including an empty one, is itself the configuration text.
std::string SimConfig::environmentText(std::string* readError) {
    readError->clear();
    const char* value = std::getenv("KOLVI_SIM");
    if (value == nullptr) return std::string();
    struct stat st {};
    if (value[0] != '\0' && ::stat(value, &st) == 0 && S_ISREG(st.st_mode)) {
        std::ifstream in(value, std::ios::binary);
        // Reading one byte past the cap shows an oversize file without asking for its length.
        std::string text(kMaxFileBytes + 1, '\0');
        in.read(&text[0], static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(in.gcount()));
        if (!in.bad() && text.size() > kMaxFileBytes) {
            *readError = std::string("file ") + value + " is too large for a configuration";
        } else if (in.bad()) {
            *readError = std::string("cannot read ") + value;
        }
        return text;
    }
    return value;
}

// A read error is reported without parsing; either kind of error prints one line on standard error
// and yields defaults().
SimConfig SimConfig::fromText(const std::string& text, const std::string& readError) {
    SimConfig config;
    std::string error = readError;
    if (!error.empty() || !parse(text, &config, &error)) {
        std::fprintf(stderr, "kolvi-sim: KOLVI_SIM: %s; using the default camera\n", error.c_str());
        return defaults();
    }
    return config;
}

}  // namespace kolvisim
