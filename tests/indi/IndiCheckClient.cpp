// A small INDI client that drives a camera and a filter wheel the way a capture program
// does, and checks what a user would notice. The same steps run against our drivers and
// against INDI's reference simulators.
//
//   indi_check_client --port P --ccd NAME --wheel NAME STEP...
//
// Steps (in the order given):
//   expose      connect both, cool, move the wheel to slot 3, expose 0.5 s, check the FITS
//               (size, EXPTIME, FILTER, CCD-TEMP)
//   abort       start a 5 s exposure, abort it: no image, and the next exposure works
//   native      switch the transfer format to native, expose twice: the driver stays up
//               and keeps sending FITS
//   settings    binning 2, a region, 8-bit frames, gain and offset: the FITS shows each
//   color       (a colour camera) CCD_CFA, the raw mosaic with BAYERPAT, then RGB planes
//   stream      video on: frames of the region's size arrive; video off
//   unplug=F    move the wheel and write "unplug 0" to the control FIFO F: the move ends
//               in Alert with a message, never as done
//   missed      the wheel stops off every slot: the move ends in Alert with a message
//   latency=N   N exposures of 0.1 s; prints the median time from the exposure's end to
//               the FITS's arrival (for the benchmark)
#include <libindi/baseclient.h>
#include <libindi/basedevice.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// One exposure length and one wheel slot are used across steps, so the FITS checks can compare
// EXPTIME and FILTER against them.
constexpr double kExposure = 0.5;
constexpr int kSlot = 3;
constexpr double kCoolTo = -5.0;
constexpr double kColourGain = 450;
constexpr double kColourExposure = 0.5;
// FITS card and block sizes used by fitsCards and the size checks.
constexpr size_t kCard = 80;
constexpr size_t kBlock = 2880;
// kShort bounds waits for properties and answers; kLong bounds wheel moves and image arrival.
constexpr auto kShort = std::chrono::seconds(5);
constexpr auto kLong = std::chrono::seconds(15);

// The last known state of one property, merged from every new or updated message for it. Element
// maps only overwrite the names a message carries, so values from earlier messages stay.
struct Snapshot {
    IPState state = IPS_IDLE;
    unsigned updates = 0;  // how many times the server sent the property
    // Every value of the first number element, with the time it came.
    std::vector<std::pair<Clock::time_point, double>> history;
    std::map<std::string, double> numbers;
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> switches;
};

// One received BLOB; `arrived` is taken when the message was recorded and is used for latency and
// to pick nearby temperature readings.
struct Image {
    std::vector<char> bytes;
    std::string format;
    Clock::time_point arrived;
};

// Records properties, messages and BLOBs from INDI's callbacks under one mutex and wakes every
// waiter after each change, so the main thread's waitFor and waitImage re-check their conditions.
// get returns a copy, so callers never hold the lock.
class CheckClient : public INDI::BaseClient {
  public:
    std::optional<Snapshot> get(const std::string& dev, const std::string& prop) {
        std::lock_guard<std::mutex> guard(lock_);
        // Properties are keyed "device.property".
        auto it = props_.find(dev + "." + prop);
        if (it == props_.end()) return std::nullopt;
        return it->second;
    }

    // Waits until `pred` holds for the property (or the time is up).
    bool waitFor(const std::string& dev, const std::string& prop,
                 const std::function<bool(const Snapshot&)>& pred, Clock::duration limit) {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate form re-checks after every wake-up and, at the time limit, returns whether
        // the condition holds.
        return changed_.wait_for(guard, limit, [&] {
            auto it = props_.find(dev + "." + prop);
            return it != props_.end() && pred(it->second);
        });
    }

    std::optional<Image> waitImage(Clock::duration limit) {
        std::unique_lock<std::mutex> guard(lock_);
        // Images are handed out in arrival order; one that came before the call is returned at
        // once.
        if (!changed_.wait_for(guard, limit, [&] { return !images_.empty(); })) {
            return std::nullopt;
        }
        Image image = std::move(images_.front());
        images_.erase(images_.begin());
        return image;
    }

    void dropImages() {
        std::lock_guard<std::mutex> guard(lock_);
        images_.clear();
    }

    bool sawMessage(const std::string& dev, const std::string& part) {
        std::lock_guard<std::mutex> guard(lock_);
        // Looking up an unknown device adds an empty list and returns false.
        for (const auto& m : messages_[dev]) {
            if (m.find(part) != std::string::npos) return true;
        }
        return false;
    }

    std::vector<std::string> messages(const std::string& dev) {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_[dev];
    }

    bool disconnected() const { return disconnected_; }

  protected:
    void newProperty(INDI::Property property) override { record(property); }
    void updateProperty(INDI::Property property) override { record(property); }
    void newMessage(INDI::BaseDevice device, int id) override {
        std::lock_guard<std::mutex> guard(lock_);
        // The message text is taken from the device's message queue at `id`.
        messages_[device.getDeviceName()].push_back(device.messageQueue(id));
        changed_.notify_all();
    }
    void serverDisconnected(int) override {
        disconnected_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, Snapshot> props_;
    std::map<std::string, std::vector<std::string>> messages_;
    std::vector<Image> images_;
    bool disconnected_ = false;

    // The time is read before locking, so waiting for the lock does not delay the recorded
    // arrival.
    void record(const INDI::Property& property) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> guard(lock_);
        // The first message for a property creates its snapshot.
        Snapshot& s = props_[std::string(property.getDeviceName()) + "." + property.getName()];
        s.state = property.getState();
        ++s.updates;
        switch (property.getType()) {
            case INDI_NUMBER:
                for (const auto& n : *property.getNumber()) s.numbers[n.getName()] = n.getValue();
                // Only the first element goes into the history.
                if (property.getNumber()->count() > 0) {
                    s.history.emplace_back(now, property.getNumber()->at(0)->getValue());
                }
                break;
            case INDI_TEXT:
                for (const auto& t : *property.getText()) s.texts[t.getName()] = t.getText();
                break;
            case INDI_SWITCH:
                for (const auto& w : *property.getSwitch()) {
                    s.switches[w.getName()] = w.getState() == ISS_ON;
                }
                break;
            case INDI_BLOB:
                for (const auto& b : *property.getBLOB()) {
                    // Empty BLOBs are skipped; the bytes are copied because the client's buffer is
                    // reused.
                    if (b.getSize() <= 0 || b.getBlob() == nullptr) continue;
                    const char* data = static_cast<const char*>(b.getBlob());
                    images_.push_back(
                        {std::vector<char>(data, data + b.getBlobLen()), b.getFormat(), now});
                }
                break;
            default:
                break;
        }
        changed_.notify_all();
    }
};

// ---------------------------------------------------------------------------------------
// FITS header reading (the cards of the primary header)

std::map<std::string, std::string> fitsCards(const std::vector<char>& bytes, size_t* dataStart) {
    std::map<std::string, std::string> cards;
    for (size_t at = 0; at + kCard <= bytes.size(); at += kCard) {
        const std::string card(bytes.data() + at, kCard);
        std::string key = card.substr(0, 8);
        // An all-blank key has no non-blank character; npos + 1 wraps to 0, so the whole key is
        // erased.
        key.erase(key.find_last_not_of(' ') + 1);
        if (key == "END") {
            *dataStart = (at / kBlock + 1) * kBlock;
            return cards;
        }
        // Cards without "= " in columns 9 and 10 (COMMENT, HISTORY, blank) carry no value and are
        // skipped.
        if (card.compare(8, 2, "= ") != 0) continue;
        std::string value = card.substr(10);
        if (!value.empty() && value.find_first_not_of(' ') != std::string::npos &&
            value[value.find_first_not_of(' ')] == '\'') {
            const size_t open = value.find('\'');
            const size_t close = value.find('\'', open + 1);
            value = value.substr(open + 1, close - open - 1);
            value.erase(value.find_last_not_of(' ') + 1);
        } else {
            value = value.substr(0, value.find('/'));
            value.erase(0, value.find_first_not_of(' '));
            value.erase(value.find_last_not_of(' ') + 1);
        }
        cards[key] = value;
    }
    *dataStart = 0;
    return cards;
}

// ---------------------------------------------------------------------------------------

int failures = 0;

// Prints one ok/FAIL line at once, so output stays in order with a crash, and counts failures for
// the exit status; it returns `ok` so callers can stop early.
bool check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++failures;
    return ok;
}

struct Setup {
    std::string ccd;
    std::string wheel;
};

// The client drops a request for a property it has not yet been told of: wait for it first.
bool known(CheckClient& c, const std::string& dev, const std::string& prop) {
    return c.waitFor(
        dev, prop, [](const Snapshot&) { return true; }, kShort);
}

// Waits until the server lists CONNECTION, sends the connect request, and succeeds only when the
// property is Ok with CONNECT on.
bool connectDevice(CheckClient& c, const std::string& dev) {
    if (!check(c.waitFor(
                   dev, "CONNECTION", [](const Snapshot&) { return true; }, kShort),
               dev + " is listed")) {
        return false;
    }
    c.connectDevice(dev.c_str());
    return check(c.waitFor(
                     dev, "CONNECTION",
                     [](const Snapshot& s) {
                         return s.state == IPS_OK && s.switches.count("CONNECT") &&
                                s.switches.at("CONNECT");
                     },
                     kShort),
                 dev + " connects");
}

bool connectBoth(CheckClient& c, const Setup& s) {
    // Runs once per process: later steps reuse the connection and the BLOB mode set here.
    static bool done = false;
    if (done) return true;
    if (!connectDevice(c, s.ccd) || !connectDevice(c, s.wheel)) return false;
    // Asks the server to send the camera's BLOBs along with its other properties, which is how
    // images reach record.
    c.setBLOBMode(B_ALSO, s.ccd.c_str(), nullptr);
    // Names the wheel as the camera's active filter device, which the FILTER card checked in
    // stepExpose relies on; the wait result is not checked.
    c.sendNewText(s.ccd.c_str(), "ACTIVE_DEVICES", "ACTIVE_FILTER", s.wheel.c_str());
    c.waitFor(
        s.ccd, "ACTIVE_DEVICES",
        [&](const Snapshot& p) {
            return p.texts.count("ACTIVE_FILTER") && p.texts.at("ACTIVE_FILTER") == s.wheel;
        },
        kShort);
    done = true;
    return true;
}

bool moveWheel(CheckClient& c, const Setup& s, int slot) {
    known(c, s.wheel, "FILTER_SLOT");
    known(c, s.wheel, "FILTER_NAME");
    c.sendNewNumber(s.wheel.c_str(), "FILTER_SLOT", "FILTER_SLOT_VALUE", slot);
    // The new request shows as Busy first; wait for it to end.
    c.waitFor(
        s.wheel, "FILTER_SLOT", [](const Snapshot& p) { return p.state == IPS_BUSY; },
        std::chrono::milliseconds(500));
    const bool ok = c.waitFor(
        s.wheel, "FILTER_SLOT",
        [&](const Snapshot& p) {
            return p.state == IPS_ALERT ||
                   (p.state == IPS_OK && std::lround(p.numbers.at("FILTER_SLOT_VALUE")) == slot);
        },
        kLong);
    const auto slotNow = c.get(s.wheel, "FILTER_SLOT");
    // Succeeds only when the move ended Ok; an Alert or a timeout fails.
    return check(ok && slotNow && slotNow->state == IPS_OK,
                 "wheel moved to slot " + std::to_string(slot));
}

// Returns the next image in the queue, so callers drop older ones first to be sure it belongs to
// this exposure.
std::optional<Image> expose(CheckClient& c, const Setup& s, double seconds) {
    known(c, s.ccd, "CCD_EXPOSURE");
    c.sendNewNumber(s.ccd.c_str(), "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", seconds);
    return c.waitImage(kLong);
}

void stepExpose(CheckClient& c, const Setup& s) {
    if (!connectBoth(c, s)) return;

    // Cool: the set-point is taken (Busy or Ok, never Alert), the temperature is reported.
    c.waitFor(
        s.ccd, "CCD_TEMPERATURE", [](const Snapshot&) { return true; }, kShort);
    c.sendNewNumber(s.ccd.c_str(), "CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE", kCoolTo);
    check(c.waitFor(
              s.ccd, "CCD_TEMPERATURE",
              [](const Snapshot& p) { return p.state == IPS_BUSY || p.state == IPS_OK; }, kShort),
          "cooler set-point accepted");

    if (!moveWheel(c, s, kSlot)) return;
    const auto names = c.get(s.wheel, "FILTER_NAME");
    const std::string element = "FILTER_SLOT_NAME_" + std::to_string(kSlot);
    // Filter names live in FILTER_NAME as FILTER_SLOT_NAME_1, _2 and so on, so slot 3's name is
    // the FILTER value to expect.
    const std::string filter =
        names && names->texts.count(element) ? names->texts.at(element) : std::string();
    check(!filter.empty(), "slot 3 has a filter name (" + filter + ")");

    c.dropImages();
    const auto image = expose(c, s, kExposure);
    if (!check(image.has_value(), "FITS image received")) return;
    check(image->format.find(".fits") == 0, "format is " + image->format);

    size_t dataStart = 0;
    auto cards = fitsCards(image->bytes, &dataStart);
    check(dataStart > 0, "FITS header complete");
    const auto frame = c.get(s.ccd, "CCD_FRAME");
    const auto bin = c.get(s.ccd, "CCD_BINNING");
    const long w = std::atol(cards["NAXIS1"].c_str());
    const long h = std::atol(cards["NAXIS2"].c_str());
    const long bitpix = std::labs(std::atol(cards["BITPIX"].c_str()));
    if (frame && bin) {
        // The expected size is the region divided by binning: a 640-wide region at bin 2 gives
        // 320.
        const long expectW = std::lround(frame->numbers.at("WIDTH") / bin->numbers.at("HOR_BIN"));
        const long expectH = std::lround(frame->numbers.at("HEIGHT") / bin->numbers.at("VER_BIN"));
        check(w == expectW && h == expectH,
              "image is " + std::to_string(w) + "x" + std::to_string(h) + " as CCD_FRAME says");
    }
    // BITPIX is negative for floating point, so its absolute value gives bits per sample; 16 bits
    // gives 2 bytes.
    const size_t dataBytes = size_t(w) * h * (bitpix / 8);
    check(w > 0 && h > 0 && image->bytes.size() >= dataStart + dataBytes &&
              image->bytes.size() % kBlock == 0,
          "FITS size " + std::to_string(image->bytes.size()) + " holds the data");
    check(std::fabs(std::atof(cards["EXPTIME"].c_str()) - kExposure) < 1e-6,
          "EXPTIME = " + cards["EXPTIME"]);
    check(cards["FILTER"] == filter, "FILTER = '" + cards["FILTER"] + "'");
    // The sensor may be cooling: the header's reading is one the driver reported around
    // the time the image was made.
    const unsigned seen = c.get(s.ccd, "CCD_TEMPERATURE")->updates;
    c.waitFor(
        s.ccd, "CCD_TEMPERATURE", [&](const Snapshot& p) { return p.updates > seen; },
        std::chrono::seconds(3));
    const double header = std::atof(cards["CCD-TEMP"].c_str());
    bool reported = false;
    std::string near;
    const auto temperature = c.get(s.ccd, "CCD_TEMPERATURE");
    for (const auto& [when, value] : temperature->history) {
        // Only readings from 3 s before the arrival onward count, and the header value must be
        // within 0.15 of one of them.
        if (when < image->arrived - std::chrono::seconds(3)) continue;
        near += std::to_string(value).substr(0, 5) + " ";
        reported = reported || std::fabs(value - header) < 0.15;
    }
    check(cards.count("CCD-TEMP") > 0 && reported,
          "CCD-TEMP = " + cards["CCD-TEMP"] + " as CCD_TEMPERATURE reported (" + near + ")");
}

// Turns one element of a one-of-many switch on (and the others off) and sends them all.
bool sendSwitch(CheckClient& c, const std::string& dev, const std::string& prop,
                const std::string& element) {
    known(c, dev, prop);
    INDI::Property property = c.getDevice(dev.c_str()).getProperty(prop.c_str(), INDI_SWITCH);
    if (!property.isValid()) return false;
    auto* switches = property.getSwitch();
    ISwitch* on = IUFindSwitch(switches, element.c_str());
    if (on == nullptr) return false;
    IUResetSwitch(switches);
    on->s = ISS_ON;
    c.sendNewSwitch(switches);
    return true;
}

void stepAbort(CheckClient& c, const Setup& s) {
    if (!connectBoth(c, s)) return;
    c.dropImages();
    known(c, s.ccd, "CCD_EXPOSURE");
    c.sendNewNumber(s.ccd.c_str(), "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 5.0);
    c.waitFor(
        s.ccd, "CCD_EXPOSURE", [](const Snapshot& p) { return p.state == IPS_BUSY; }, kShort);
    // Lets the exposure run a little before the abort; the 2 s limit is measured from the abort
    // request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto started = Clock::now();
    c.sendNewSwitch(s.ccd.c_str(), "CCD_ABORT_EXPOSURE", "ABORT");
    check(c.waitFor(
              s.ccd, "CCD_EXPOSURE", [](const Snapshot& p) { return p.state != IPS_BUSY; },
              std::chrono::seconds(2)),
          "abort ends the exposure");
    check(Seconds(Clock::now() - started).count() < 2.0, "abort answered within 2 s");
    // An image arriving within 800 ms of the abort counts as one that should not have come.
    check(!c.waitImage(std::chrono::milliseconds(800)).has_value(), "no image after abort");
    check(expose(c, s, 0.2).has_value(), "the next exposure delivers an image");
}

// With fitsOnly, each image must still arrive as FITS although native was asked for.
void stepNative(CheckClient& c, const Setup& s, bool fitsOnly) {
    if (!connectBoth(c, s)) return;
    check(sendSwitch(c, s.ccd, "CCD_TRANSFER_FORMAT", "FORMAT_NATIVE"), "native format asked for");
    c.dropImages();
    for (int i = 0; i < 2; ++i) {
        const auto image = expose(c, s, 0.1);
        check(image.has_value() && (!fitsOnly || image->format.rfind(".fits", 0) == 0),
              "exposure " + std::to_string(i + 1) + " after native: image" +
                  (image ? " " + image->format : ""));
    }
    check(!c.disconnected(), "the server is still connected");
    const auto device = c.get(s.ccd, "CONNECTION");
    check(device && device->switches.at("CONNECT"), "the driver is still up");
}

// Sends one element and waits until the property answers (Ok or Alert).
bool setNumber(CheckClient& c, const std::string& dev, const std::string& prop,
               const std::map<std::string, double>& values) {
    known(c, dev, prop);
    INDI::BaseDevice device = c.getDevice(dev.c_str());
    INDI::Property property = device.getProperty(prop.c_str(), INDI_NUMBER);
    if (!property.isValid()) return check(false, prop + " exists");
    auto* numbers = property.getNumber();
    for (const auto& [element, value] : values) {
        if (INumber* n = IUFindNumber(numbers, element.c_str())) n->value = value;
    }
    c.sendNewNumber(numbers);
    return c.waitFor(
        dev, prop,
        [&](const Snapshot& p) {
            if (p.state != IPS_OK) return false;
            for (const auto& [element, value] : values) {
                if (std::fabs(p.numbers.at(element) - value) > 1e-6) return false;
            }
            return true;
        },
        kShort);
}

void stepSettings(CheckClient& c, const Setup& s) {
    if (!connectBoth(c, s)) return;
    // Binning is set before the region, so the 640x480 region is checked at bin 2.
    check(setNumber(c, s.ccd, "CCD_BINNING", {{"HOR_BIN", 2}, {"VER_BIN", 2}}), "binning 2");
    // Width and height the camera takes: binned width a multiple of 8, height even.
    check(
        setNumber(c, s.ccd, "CCD_FRAME", {{"X", 100}, {"Y", 60}, {"WIDTH", 640}, {"HEIGHT", 480}}),
        "region 640x480 at 100,60");
    check(setNumber(c, s.ccd, "CCD_GAIN", {{"GAIN", 120}}), "gain 120");
    check(setNumber(c, s.ccd, "CCD_OFFSET", {{"OFFSET", 12}}), "offset 12");
    const bool sent = sendSwitch(c, s.ccd, "CCD_CAPTURE_FORMAT", "KOLVI_RAW8");
    check(sent && c.waitFor(
                      s.ccd, "CCD_CAPTURE_FORMAT",
                      [](const Snapshot& p) {
                          return p.state == IPS_OK && p.switches.at("KOLVI_RAW8");
                      },
                      kShort),
          "8-bit capture format");
    c.dropImages();
    const auto image = expose(c, s, 0.1);
    if (!check(image.has_value(), "FITS image received")) return;
    size_t dataStart = 0;
    auto cards = fitsCards(image->bytes, &dataStart);
    // A 640x480 region at bin 2 gives 320x240 pixels.
    check(cards["NAXIS1"] == "320" && cards["NAXIS2"] == "240",
          "binned region is " + cards["NAXIS1"] + "x" + cards["NAXIS2"]);
    check(cards["BITPIX"] == "8", "BITPIX = " + cards["BITPIX"]);
    check(cards["XBINNING"] == "2" && cards["YBINNING"] == "2", "X/YBINNING = 2");
    check(cards["GAIN"] == "120" && cards["OFFSET"] == "12",
          "GAIN = " + cards["GAIN"] + ", OFFSET = " + cards["OFFSET"]);
}

// Mean of each colour: planes (FITS, red first) or interleaved samples (video stream, R,G,B).
using ColourMeans = std::array<double, 3>;

// Splits everything after the header into three equal planes and averages each as unsigned bytes.
// For 8-bit data the planes come red, green, blue.
ColourMeans planeMeans(const std::vector<char>& bytes, size_t dataStart) {
    ColourMeans sums{};
    const size_t plane = (bytes.size() - dataStart) / 3;
    for (size_t colour = 0; colour < 3; ++colour) {
        for (size_t i = 0; i < plane; ++i) {
            sums[colour] += static_cast<unsigned char>(bytes[dataStart + colour * plane + i]);
        }
        // Dividing by at least 1 keeps empty data from dividing by zero; the means are then 0.
        sums[colour] /= static_cast<double>(std::max<size_t>(plane, 1));
    }
    return sums;
}

ColourMeans interleavedMeans(const std::vector<char>& bytes) {
    ColourMeans sums{};
    const size_t pixels = bytes.size() / 3;
    // Sample i belongs to colour i % 3, so R,G,B order is assumed; trailing bytes beyond whole
    // pixels are ignored.
    for (size_t i = 0; i < pixels * 3; ++i) sums[i % 3] += static_cast<unsigned char>(bytes[i]);
    for (double& sum : sums) sum /= static_cast<double>(std::max<size_t>(pixels, 1));
    return sums;
}

// The sky of the simulated colour camera is bluer than red (white balance): an RGB video frame
// must show the same order of red and blue as the RGB exposure.
void checkStreamColourOrder(CheckClient& c, const Setup& s, const ColourMeans& exposure) {
    // Without a clear difference between red and blue, the order comparison below would mean
    // nothing, so the video check is skipped.
    if (!check(std::abs(exposure[0] - exposure[2]) > 1.0, "RGB exposure: red and blue differ (" +
                                                              std::to_string(exposure[0]) + ", " +
                                                              std::to_string(exposure[2]) + ")")) {
        return;
    }
    check(
        setNumber(c, s.ccd, "STREAMING_EXPOSURE", {{"STREAMING_EXPOSURE_VALUE", kColourExposure}}),
        "video exposure as the exposure's");
    c.dropImages();
    check(sendSwitch(c, s.ccd, "CCD_VIDEO_STREAM", "STREAM_ON"), "RGB video on asked for");
    std::optional<Image> frame;
    // Up to ten images are read, and only ".stream" ones are kept, so a late FITS does not stand
    // in for a video frame.
    for (int tries = 0; tries < 10 && !frame; ++tries) {
        frame = c.waitImage(kShort);
        if (frame && frame->format.rfind(".stream", 0) != 0) frame.reset();
    }
    // Video is turned off whatever happened, so later steps do not receive stream frames.
    sendSwitch(c, s.ccd, "CCD_VIDEO_STREAM", "STREAM_OFF");
    if (!check(frame.has_value() && frame->bytes.size() % 3 == 0, "RGB video frame received")) {
        return;
    }
    const ColourMeans video = interleavedMeans(frame->bytes);
    // Only the order of red and blue is compared, since video and exposure levels may differ.
    check((video[0] > video[2]) == (exposure[0] > exposure[2]),
          "RGB video frame in R,G,B order (video R " + std::to_string(video[0]) + " B " +
              std::to_string(video[2]) + ", exposure R " + std::to_string(exposure[0]) + " B " +
              std::to_string(exposure[2]) + ")");
}

void stepColor(CheckClient& c, const Setup& s) {
    // Only runs on a camera that publishes CCD_CFA.
    if (!connectBoth(c, s) || !known(c, s.ccd, "CCD_CFA")) return;
    const auto cfa = c.get(s.ccd, "CCD_CFA");
    check(cfa && cfa->texts.at("CFA_TYPE") == "RGGB", "CCD_CFA is RGGB");
    c.dropImages();
    auto image = expose(c, s, 0.1);
    if (!check(image.has_value(), "raw image received")) return;
    size_t dataStart = 0;
    auto cards = fitsCards(image->bytes, &dataStart);
    // The raw mosaic is a single plane that carries its Bayer pattern.
    check(cards["NAXIS"] == "2" && cards["BAYERPAT"] == "RGGB",
          "raw frame: NAXIS 2, BAYERPAT " + cards["BAYERPAT"]);
    check(
        sendSwitch(c, s.ccd, "CCD_CAPTURE_FORMAT", "KOLVI_RGB24") &&
            c.waitFor(
                s.ccd, "CCD_CAPTURE_FORMAT",
                [](const Snapshot& p) { return p.state == IPS_OK && p.switches.at("KOLVI_RGB24"); },
                kShort),
        "RGB capture format");
    // Enough gain for the sky glow to show in 8 bits.
    check(setNumber(c, s.ccd, "CCD_GAIN", {{"GAIN", kColourGain}}), "colour gain");
    image = expose(c, s, kColourExposure);
    if (!check(image.has_value(), "RGB image received")) return;
    cards = fitsCards(image->bytes, &dataStart);
    if (!check(cards["NAXIS"] == "3" && cards["NAXIS3"] == "3" && cards["BITPIX"] == "8",
               "RGB frame: three 8-bit planes")) {
        return;
    }
    // The RGB exposure's plane means become the reference for the video frame's colour order.
    checkStreamColourOrder(c, s, planeMeans(image->bytes, dataStart));
}

void stepStream(CheckClient& c, const Setup& s) {
    if (!connectBoth(c, s) || !known(c, s.ccd, "CCD_VIDEO_STREAM")) return;
    check(setNumber(c, s.ccd, "CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 320}, {"HEIGHT", 240}}),
          "region 320x240");
    c.dropImages();
    check(sendSwitch(c, s.ccd, "CCD_VIDEO_STREAM", "STREAM_ON"), "video on asked for");
    int frames = 0;
    bool sized = true;
    size_t size = 0;
    // Stops after three stream frames or a 5 s gap with no image; other formats are skipped.
    while (frames < 3) {
        const auto image = c.waitImage(kShort);
        if (!image) break;
        if (image->format.rfind(".stream", 0) != 0) continue;
        size = image->bytes.size();
        // INDI's raw stream encoder sends 16-bit frames as 8 bits.
        sized = sized && size == size_t{320} * 240;
        ++frames;
    }
    check(frames == 3, "three video frames received");
    check(sized, "each frame holds 320x240 8-bit samples (" + std::to_string(size) + " bytes)");
    check(sendSwitch(c, s.ccd, "CCD_VIDEO_STREAM", "STREAM_OFF") &&
              c.waitFor(
                  s.ccd, "CCD_VIDEO_STREAM",
                  [](const Snapshot& p) { return p.switches.at("STREAM_OFF"); }, kShort),
          "video off");
    // Drops stream frames still queued, so the next image must come from the exposure.
    c.dropImages();
    check(expose(c, s, 0.1).has_value(), "an exposure after video works");
}

void stepUnplug(CheckClient& c, const Setup& s, const std::string& fifo) {
    if (!connectDevice(c, s.wheel) || !known(c, s.wheel, "FILTER_SLOT")) return;
    const auto now = c.get(s.wheel, "FILTER_SLOT");
    // Moves three slots away from the current one: from 2 to 5, from 5 to 2. An unknown position
    // counts as slot 1, giving 4.
    const int from = now ? static_cast<int>(std::lround(now->numbers.at("FILTER_SLOT_VALUE"))) : 1;
    const int to = from <= 3 ? from + 3 : from - 3;
    c.sendNewNumber(s.wheel.c_str(), "FILTER_SLOT", "FILTER_SLOT_VALUE", to);
    c.waitFor(
        s.wheel, "FILTER_SLOT", [](const Snapshot& p) { return p.state == IPS_BUSY; }, kShort);
    {
        // Opening a FIFO for writing waits for a reader; the block closes the stream, flushing the
        // line, before the wait for the move's end starts.
        std::ofstream control(fifo);
        control << "unplug 0\n";
    }
    const bool ended = c.waitFor(
        s.wheel, "FILTER_SLOT", [](const Snapshot& p) { return p.state != IPS_BUSY; }, kLong);
    const auto slot = c.get(s.wheel, "FILTER_SLOT");
    check(ended && slot && slot->state == IPS_ALERT,
          std::string("the interrupted move ends in Alert (state ") +
              (slot ? pstateStr(slot->state) : "none") + ")");
    // The wheel's messages must contain "disconnected".
    check(c.sawMessage(s.wheel, "disconnected"), "a message says the wheel was disconnected");
}

void stepMissed(CheckClient& c, const Setup& s) {
    if (!connectDevice(c, s.wheel) || !known(c, s.wheel, "FILTER_SLOT")) return;
    // Relies on a wheel set up to stop off every slot; the expected message names slot 3, which is
    // kSlot.
    c.sendNewNumber(s.wheel.c_str(), "FILTER_SLOT", "FILTER_SLOT_VALUE", kSlot);
    c.waitFor(
        s.wheel, "FILTER_SLOT", [](const Snapshot& p) { return p.state == IPS_BUSY; }, kShort);
    const bool ended = c.waitFor(
        s.wheel, "FILTER_SLOT", [](const Snapshot& p) { return p.state != IPS_BUSY; }, kLong);
    const auto slot = c.get(s.wheel, "FILTER_SLOT");
    check(ended && slot && slot->state == IPS_ALERT,
          std::string("the missed move ends in Alert (state ") +
              (slot ? pstateStr(slot->state) : "none") + ")");
    check(c.sawMessage(s.wheel, "did not settle on slot 3"), "a message names the missed slot");
}

void stepLatency(CheckClient& c, const Setup& s, int count) {
    if (!connectDevice(c, s.ccd)) return;
    // Only the camera is connected here, so the BLOB mode that connectBoth sets is set directly.
    c.setBLOBMode(B_ALSO, s.ccd.c_str(), nullptr);
    constexpr double kShortExposure = 0.1;
    std::vector<double> delays;
    for (int i = 0; i < count; ++i) {
        c.dropImages();
        const auto start = Clock::now();
        const auto image = expose(c, s, kShortExposure);
        if (!check(image.has_value(), "latency exposure received")) return;
        // The delay is from sending the request to the image's arrival, minus the exposure length,
        // so it includes the request's trip to the driver.
        delays.push_back(Seconds(image->arrived - start).count() - kShortExposure);
    }
    std::sort(delays.begin(), delays.end());
    // The middle element of the sorted delays; for an even count it is the upper one: with four
    // delays, index 2.
    std::printf("latency_s %.6f\n", delays[delays.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    Setup setup;
    // 7624 is INDI's usual server port.
    int port = 7624;
    std::vector<std::string> steps;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--ccd" && i + 1 < argc) {
            setup.ccd = argv[++i];
        } else if (arg == "--wheel" && i + 1 < argc) {
            setup.wheel = argv[++i];
        } else {
            // Anything not taken as an option is a step; an option given without its value also
            // becomes a step, and as an unknown step it ends the run with status 2.
            steps.push_back(arg);
        }
    }
    // Exit status 2 means bad usage, and 1 means the server was unreachable or a check failed.
    if (setup.ccd.empty() || setup.wheel.empty() || steps.empty()) {
        std::fprintf(stderr, "usage: %s --port P --ccd NAME --wheel NAME STEP...\n", argv[0]);
        return 2;
    }
    CheckClient client;
    client.setServer("localhost", port);
    if (!client.connectServer()) {
        std::fprintf(stderr, "cannot reach indiserver on port %d\n", port);
        return 1;
    }
    // Steps share one connection and whatever they changed on the devices, so binning or a region
    // set by one step is still in effect for the next.
    for (const std::string& step : steps) {
        std::printf("== %s\n", step.c_str());
        if (step == "expose") {
            stepExpose(client, setup);
        } else if (step == "settings") {
            stepSettings(client, setup);
        } else if (step == "abort") {
            stepAbort(client, setup);
        } else if (step == "native") {
            stepNative(client, setup, true);
        } else if (step.rfind("unplug=", 0) == 0) {
            stepUnplug(client, setup, step.substr(7));
        } else if (step == "color") {
            stepColor(client, setup);
        } else if (step == "stream") {
            stepStream(client, setup);
        } else if (step == "missed") {
            stepMissed(client, setup);
        } else if (step.rfind("latency=", 0) == 0) {
            stepLatency(client, setup, std::atoi(step.c_str() + 8));
        } else {
            // An unknown step stops the run at once, without running later steps or disconnecting.
            std::fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
    }
    client.disconnectServer();
    // Any failed check in any step makes the status 1.
    return failures == 0 ? 0 : 1;
}
