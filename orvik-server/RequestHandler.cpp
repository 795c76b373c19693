/*
 * Maps the first word of a request line to a handler in table_, which is built once in the
 * constructor. handle() splits the line, finds the handler and returns its Reply. Each handler
 * checks the word count and parses its numbers strictly, then calls the camera or wheel service
 * and turns its status into the reply line through status(), statusWith(), value() or
 * imageReply(). A non-zero failure field marks replies the server logs; value() replies and the
 * camera description never carry one.
 */
#include "orvik-server/RequestHandler.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>

#include "orvik-server/ServerStatus.h"

namespace orviksrv {

namespace {

constexpr int kMaxVideoWaitMs = 60000;  // a longer wait would stall the camera for others

using Words = std::vector<std::string>;

// A reply of the status alone: "0" on success. A non-zero rc also goes into failure for the log.
Reply status(int rc) {
    Reply r;
    r.line = std::to_string(rc);
    r.failure = rc;
    return r;
}

// With rc 0 and rest "640 480" the line is "0 640 480". The status comes first even when it is
// non-zero.
Reply statusWith(int rc, const std::string& rest) {
    Reply r;
    r.line = std::to_string(rc) + " " + rest;
    r.failure = rc;
    return r;
}

Reply value(int number) {  // a reply that is a count, never a failure
    Reply r;
    r.line = std::to_string(number);
    return r;
}

// Status 0 announces the payload in the client's buffer; anything else goes alone.
Reply imageReply(int rc) {
    if (rc != 0) return status(rc);
    Reply r;
    r.line = "0";
    r.hasPayload = true;
    return r;
}

// True only when there is at least one byte from `from` on and every one is a decimal digit, so ""
// fails, and so does a lone "-" checked from 1.
bool allDigits(const std::string& s, size_t from) {
    if (s.size() <= from) return false;
    for (size_t i = from; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// Reads words [1..] as int32 numbers; false unless there are exactly `n`.
bool ints(const Words& w, size_t n, int* out) {
    // "KolviSetControlValue 3 50" has three words and n is 2, so out gets 3 and 50. A third
    // number, or a word that is not a number, gives false.
    if (w.size() != n + 1) return false;
    for (size_t i = 0; i < n; ++i) {
        if (!parseInt32(w[i + 1], &out[i])) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> splitWords(const std::string& line) {
    Words words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

bool parseInt32(const std::string& word, int* value) {
    // An optional leading sign is skipped before the digit check, so "+42" and "-7" pass while "",
    // "-" and " 7" fail.
    if (!allDigits(word, word.size() > 0 && (word[0] == '-' || word[0] == '+') ? 1 : 0)) {
        return false;
    }
    errno = 0;
    const long long v = std::strtoll(word.c_str(), nullptr, 10);
    // strtoll sets errno for a value past long long. A value that fits there but not in int, such
    // as 2147483648, is turned down by the range check.
    if (errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

bool parseUInt64(const std::string& word, uint64_t* value) {
    // The digit check refuses any sign, so "-1" is never read by strtoull as a huge value. A
    // number too large for unsigned long long sets errno and fails.
    if (!allDigits(word, 0)) return false;
    errno = 0;
    const unsigned long long v = std::strtoull(word.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *value = static_cast<uint64_t>(v);
    return true;
}

RequestHandler::RequestHandler(CameraService& camera, WheelService& wheel)
    : camera_(camera), wheel_(wheel) {
    // Commands without arguments that answer with a status alone.
    auto plain = [](const std::function<int()>& f) {
        return [f](const Words& w, std::vector<unsigned char>*) {
            // A command given any extra word is refused with kBadArguments, and f is never called.
            return w.size() == 1 ? status(f()) : status(kBadArguments);
        };
    };
    // Commands without arguments that answer with a status and one number.
    auto withNumber = [](const std::function<int(int*)>& f) {
        return [f](const Words& w, std::vector<unsigned char>*) {
            if (w.size() != 1) return status(kBadArguments);
            int v = 0;
            const int rc = f(&v);
            // The number is sent even when rc is non-zero: whatever v holds after f, or 0 if f did
            // not set it.
            return statusWith(rc, std::to_string(v));
        };
    };

    table_ = {
        {"KolviGetNum",
         [this](const Words& w, std::vector<unsigned char>*) {
             // The count is a plain number and is never logged as a failure.
             return w.size() == 1 ? value(camera_.count()) : status(kBadArguments);
         }},
        {"KolviOpenCamera", plain([this] { return camera_.openCamera(); })},
        {"KolviInitCamera", plain([this] { return camera_.initCamera(); })},
        {"KolviCloseCamera", plain([this] { return camera_.closeCamera(); })},
        {"KolviGetCameraProperty",
         [this](const Words& w, std::vector<unsigned char>*) {
             if (w.size() != 1) return status(kBadArguments);
             Reply r;
             // The reply line is the service's description text alone, with no status in front,
             // and it never counts as a failure.
             r.line = camera_.describe();
             return r;
         }},
        {"KolviSetControlValue",
         [this](const Words& w, std::vector<unsigned char>*) {
             int a[2];
             return ints(w, 2, a) ? status(camera_.setControl(a[0], a[1])) : status(kBadArguments);
         }},
        {"KolviGetControlValue",
         [this](const Words& w, std::vector<unsigned char>*) {
             int control = 0;
             if (!ints(w, 1, &control)) return status(kBadArguments);
             int v = 0;
             const int rc = camera_.getControl(control, &v);
             // The control word is required here, and the value is sent even when rc is non-zero.
             return statusWith(rc, std::to_string(v));
         }},
        {"KolviSetROIFormat",
         [this](const Words& w, std::vector<unsigned char>*) {
             int a[4];
             // "KolviSetROIFormat 640 480 1 0" gives width 640, height 480, binning 1 and
             // imageType 0, in that order.
             if (!ints(w, 4, a)) return status(kBadArguments);
             Region region;
             region.width = a[0];
             region.height = a[1];
             region.binning = a[2];
             region.imageType = a[3];
             return status(camera_.setROIFormat(region));
         }},
        {"KolviGetROIFormat",
         [this](const Words& w, std::vector<unsigned char>*) {
             if (w.size() != 1) return status(kBadArguments);
             Region region;
             const int rc = camera_.getROIFormat(&region);
             // The reply uses the same order as KolviSetROIFormat, for example "0 640 480 1 0".
             return statusWith(
                 rc, std::to_string(region.width) + " " + std::to_string(region.height) + " " +
                         std::to_string(region.binning) + " " + std::to_string(region.imageType));
         }},
        {"KolviSetStartPos",
         [this](const Words& w, std::vector<unsigned char>*) {
             int a[2];
             return ints(w, 2, a) ? status(camera_.setStartPos(a[0], a[1])) : status(kBadArguments);
         }},
        {"KolviGetStartPos",
         [this](const Words& w, std::vector<unsigned char>*) {
             if (w.size() != 1) return status(kBadArguments);
             int x = 0, y = 0;
             const int rc = camera_.getStartPos(&x, &y);
             return statusWith(rc, std::to_string(x) + " " + std::to_string(y));
         }},
        {"KolviStartExposure", plain([this] { return camera_.startExposure(); })},
        {"KolviStopExposure", plain([this] { return camera_.stopExposure(); })},
        {"KolviGetExpStatus", withNumber([this](int* v) { return camera_.getExpStatus(v); })},
        {"KolviGetDataAfterExp",
         [this](const Words& w, std::vector<unsigned char>* image) {
             uint64_t size = 0;
             // The size word must be an unsigned decimal. The image lands in the caller's buffer,
             // and only a 0 status announces it.
             if (w.size() != 2 || !parseUInt64(w[1], &size)) return status(kBadArguments);
             return imageReply(camera_.getDataAfterExp(size, image));
         }},
        {"KolviStartVideoCapture", plain([this] { return camera_.startVideoCapture(); })},
        {"KolviStopVideoCapture", plain([this] { return camera_.stopVideoCapture(); })},
        {"KolviGetVideoData",
         [this](const Words& w, std::vector<unsigned char>* image) {
             uint64_t size = 0;
             int waitMs = 0;
             // The words are a size, then a wait in ms from 0 to kMaxVideoWaitMs;
             // "KolviGetVideoData 1000 -1", or a wait of 60001, is refused before the camera is
             // asked.
             if (w.size() != 3 || !parseUInt64(w[1], &size) || !parseInt32(w[2], &waitMs) ||
                 waitMs < 0 || waitMs > kMaxVideoWaitMs) {
                 return status(kBadArguments);
             }
             Reply r = imageReply(camera_.getVideoData(size, waitMs, image));
             // The reply line still carries the status; only the log entry is dropped.
             if (CameraService::noFrameYet(r.failure)) r.failure = 0;  // not worth a log line
             return r;
         }},
        {"KolviGetDroppedFrames",
         withNumber([this](int* v) { return camera_.getDroppedFrames(v); })},
        {"TevraGetNum",
         [this](const Words& w, std::vector<unsigned char>*) {
             return w.size() == 1 ? value(wheel_.count()) : status(kBadArguments);
         }},
        {"TevraOpen", plain([this] { return wheel_.openWheel(); })},
        {"TevraClose", plain([this] { return wheel_.closeWheel(); })},
        {"TevraGetProperty",
         [this](const Words& w, std::vector<unsigned char>*) {
             if (w.size() != 1) return status(kBadArguments);
             int id = 0, slots = 0;
             std::string name;
             const int rc = wheel_.getProperty(&id, &slots, &name);
             // On failure only the status is sent, without the id, slot count or name.
             if (rc != 0) return status(rc);
             return statusWith(rc, std::to_string(id) + " " + std::to_string(slots) + " " + name);
         }},
        {"TevraGetPosition", withNumber([this](int* v) { return wheel_.getPosition(v); })},
        {"TevraSetPosition",
         [this](const Words& w, std::vector<unsigned char>*) {
             int slot = 0;
             return ints(w, 1, &slot) ? status(wheel_.setPosition(slot)) : status(kBadArguments);
         }},
        {"TevraCalibrate", plain([this] { return wheel_.calibrate(); })},
        {"TevraGetDirection", withNumber([this](int* v) { return wheel_.getDirection(v); })},
    };
}

Reply RequestHandler::handle(const std::string& line, std::vector<unsigned char>* image) {
    const Words words = splitWords(line);
    // A blank line splits into no words and gets the same reply as an unknown command.
    if (words.empty()) return status(kUnknownCommand);
    const auto it = table_.find(words[0]);
    // The lookup is exact and case-sensitive, as std::map compares the whole word.
    if (it == table_.end()) return status(kUnknownCommand);
    return it->second(words, image);
}

}  // namespace orviksrv
