/*
 * Drives one Tevra wheel through the library's C calls and presents it as an INDI filter wheel.
 * Connect enumerates the wheels with hidapi and picks one by the serial or path in the Select
 * property. It then opens that wheel and sizes the slot and name properties from the slot count
 * the wheel reports. SelectFilter and the Calibrate switch start a motion, record its start time
 * and arm a timer; each TimerHit polls the position and rearms until finishMotion or failMotion
 * sets the motion back to Idle. A move ends as done only on the requested slot; a fault, a lost
 * wheel, a wrong slot or a timeout ends it as an Alert.
 */
#include "indi/TevraWheel.h"

#include <TevraFilter.h>
#include <hidapi/hidapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "support/Yutil.h"

namespace {

constexpr const char* kDeviceName = "Tevra Wheel";
constexpr const char* kSelectEnv = "TEVRA_WHEEL";
constexpr const char* kFiltersResource = "filters";
// Interval between position polls while a move or calibration runs; each TimerHit arms the next
// one.
constexpr uint32_t kPollMs = 100;
// A move takes seconds; a calibration up to a minute. Beyond these the wheel is lost.
constexpr auto kMoveLimit = std::chrono::seconds(60);
// Compared in poll with the time since motionStart_, so a calibration polled every 100 ms fails on
// the first poll after 120 s without a stop.
constexpr auto kCalibrateLimit = std::chrono::seconds(120);

// Keeps only the ASCII characters of hidapi's wide serial and turns each other character into '?',
// so the serial compares byte for byte with the Select text; null gives an empty string.
std::string narrow(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (; *text != L'\0'; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// Turns a library return code into the text used in log and property messages; both not-open codes
// share one text, and any unlisted code reads as plain error.
const char* describe(int code) {
    switch (code) {
        case TevraBadId:
        case TevraClosed:
            return "the wheel is not open";
        case TevraGone:
            return "the wheel was disconnected";
        case TevraBusy:
            return "the wheel is busy";
        case TevraFault:
            return "the wheel reports a fault";
        case TevraIoError:
            return "a USB transfer failed";
        default:
            return "error";
    }
}

}  // namespace

TevraWheel::TevraWheel() {
    setVersion(1, 0);
    // Connect opens the wheel over hidapi, so the base class sets up no serial or network
    // connection.
    setFilterConnection(CONNECTION_NONE);
}

TevraWheel::~TevraWheel() {
    // Closes a wheel that is still open when the driver object goes away without a Disconnect.
    if (id_ >= 0) TevraClose(id_);
}

const char* TevraWheel::getDefaultName() {
    return kDeviceName;
}

bool TevraWheel::initProperties() {
    INDI::FilterWheel::initProperties();
    // The environment only gives the starting value; a value saved in the configuration and loaded
    // in ISGetProperties can replace it.
    const char* wanted = std::getenv(kSelectEnv);
    IUFillText(&SelectT[0], "SERIAL_OR_PATH", "Serial or path", wanted ? wanted : "");
    IUFillTextVector(&SelectTP, SelectT, 1, getDeviceName(), "TEVRA_WHEEL", "Wheel", CONNECTION_TAB,
                     IP_RW, 60, IPS_IDLE);
    IUFillText(&FoundT[0], "WHEELS", "Found", "");
    IUFillTextVector(&FoundTP, FoundT, 1, getDeviceName(), "TEVRA_WHEELS", "Wheels found",
                     CONNECTION_TAB, IP_RO, 60, IPS_IDLE);
    IUFillSwitch(&CalibrateS[0], "CALIBRATE", "Calibrate", ISS_OFF);
    IUFillSwitchVector(&CalibrateSP, CalibrateS, 1, getDeviceName(), "TEVRA_CALIBRATE",
                       "Calibration", MAIN_CONTROL_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);
    addAuxControls();
    return true;
}

void TevraWheel::ISGetProperties(const char* dev) {
    INDI::FilterWheel::ISGetProperties(dev);
    defineProperty(&SelectTP);
    // Loads the saved choice before the list is shown, so the client sees the text that Connect
    // will match.
    loadConfig(true, SelectTP.name);
    if (!isConnected()) showFound(enumerate());
    defineProperty(&FoundTP);
}

bool TevraWheel::updateProperties() {
    INDI::FilterWheel::updateProperties();
    if (isConnected()) {
        // Calibration needs an open wheel, so the switch exists only while connected.
        defineProperty(&CalibrateSP);
    } else {
        deleteProperty(CalibrateSP.name);
    }
    return true;
}

// The wheels in the library's enumeration order (hidapi lists them in the same order), so
// that index i is the wheel of TevraGetID(i).
std::vector<TevraWheel::Found> TevraWheel::enumerate() {
    std::vector<Found> found;
    hid_device_info* list = hid_enumerate(TEVRA_USB_VENDOR_ID, TEVRA_PRODUCT_ID);
    for (hid_device_info* d = list; d != nullptr; d = d->next) {
        // A missing path becomes an empty string, which pickWheel never matches, because an empty
        // choice returns before the loop.
        found.push_back({d->path ? d->path : "", narrow(d->serial_number)});
    }
    hid_free_enumeration(list);
    return found;
}

void TevraWheel::showFound(const std::vector<Found>& found) {
    std::string text;
    for (const Found& f : found) {
        if (!text.empty()) text += "; ";
        text += f.serial + " " + f.path;
    }
    IUSaveText(&FoundT[0], text.empty() ? "none" : text.c_str());
}

int TevraWheel::pickWheel(const std::vector<Found>& found) const {
    const std::string wanted = SelectT[0].text ? SelectT[0].text : "";
    // An empty choice takes the first wheel, or -1 when none is found; otherwise the first entry
    // whose serial or path equals the text exactly wins, else -1.
    if (wanted.empty()) return found.empty() ? -1 : 0;
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i].serial == wanted || found[i].path == wanted) return static_cast<int>(i);
    }
    return -1;
}

bool TevraWheel::Connect() {
    // The library's count and the hidapi list are taken separately; an index from the list reaches
    // the library only if it is below that count.
    const int count = TevraGetNum();
    const std::vector<Found> found = enumerate();
    showFound(found);
    IDSetText(&FoundTP, nullptr);
    if (count <= 0) {
        LOG_ERROR("No Tevra filter wheel found.");
        return false;
    }
    const int index = pickWheel(found);
    if (index < 0 || index >= count) {
        LOGF_ERROR("No Tevra filter wheel has the serial or path \"%s\".", SelectT[0].text);
        return false;
    }
    int id = -1;
    // A negative id counts as failure even when the call returns TevraOk.
    if (TevraGetID(index, &id) != TevraOk || id < 0) {
        LOG_ERROR("The wheel got no id from the library.");
        return false;
    }
    int rc = TevraOpen(id);
    if (rc != TevraOk) {
        LOGF_ERROR("Opening the wheel failed: %s (%d).", describe(rc), rc);
        return false;
    }
    TevraInfo info{};
    rc = TevraGetProperty(id, &info);
    // With fewer than one slot the wheel is closed again and id_ stays unset, so the driver holds
    // no open wheel.
    if (rc != TevraOk || info.slotNum < 1) {
        LOGF_ERROR("The wheel reports no slots: %s (%d). Calibrate it first.", describe(rc), rc);
        TevraClose(id);
        return false;
    }
    id_ = id;
    slots_ = info.slotNum;
    // INDI slots run from 1, so a 5-slot wheel takes values 1 to 5 while the library's positions
    // run 0 to 4.
    FilterSlotN[0].min = 1;
    FilterSlotN[0].max = slots_;
    prepareNames();
    int position = -1;
    // A position of -1 means the wheel is still moving; CurrentFilter then keeps its previous
    // value.
    if (TevraGetPosition(id_, &position) == TevraOk && position >= 0) {
        CurrentFilter = position + 1;
        FilterSlotN[0].value = CurrentFilter;
    }
    LOGF_INFO("Tevra wheel %s connected: %d slots.", found[index].serial.c_str(), slots_);
    return true;
}

// Names the driver stored for this wheel, or (for a new wheel, or one with another number of
// slots) those of filters.xml, then "Filter n".
void TevraWheel::prepareNames() {
    // Names already built for the same slot count are kept, so they survive a reconnect to a wheel
    // with as many slots.
    if (FilterNameT != nullptr && FilterNameTP->ntp == slots_) return;
    std::vector<std::string> defaults;
    if (const char* path = YresourcePath(kFiltersResource, "xml")) {
        // A missing or unreadable file leaves defaults empty, so every slot gets the Filter n
        // name.
        defaults = YreadPlist(path).value_or(std::vector<std::string>{});
    }
    delete[] FilterNameT;
    FilterNameT = new IText[slots_]{};
    for (int i = 0; i < slots_; ++i) {
        const std::string element = "FILTER_SLOT_NAME_" + std::to_string(i + 1);
        const std::string label = "Filter #" + std::to_string(i + 1);
        // With three names in the file and five slots, slots 1 to 3 take those names and slots 4
        // and 5 read Filter 4 and Filter 5.
        const std::string value = static_cast<size_t>(i) < defaults.size()
                                      ? defaults[i]
                                      : "Filter " + std::to_string(i + 1);
        IUFillText(&FilterNameT[i], element.c_str(), label.c_str(), value.c_str());
    }
    IUFillTextVector(FilterNameTP, FilterNameT, slots_, getDeviceName(), "FILTER_NAME", "Filter",
                     FilterSlotNP.group, IP_RW, 0, IPS_IDLE);
}

bool TevraWheel::Disconnect() {
    if (id_ >= 0) TevraClose(id_);
    id_ = -1;
    // Clearing the motion makes any pending timer return at once in TimerHit.
    motion_ = Motion::Idle;
    return true;
}

int TevraWheel::QueryFilter() {
    // Returns the slot cached by Connect and finishMotion; the wheel itself is not asked.
    return CurrentFilter;
}

bool TevraWheel::SelectFilter(int slot) {
    // A calibration blocks a new move just as a move does.
    if (motion_ != Motion::Idle) {
        LOG_ERROR("The wheel is still moving.");
        return false;
    }
    // Set before the library call, so it also names the slot in the refusal message and is what
    // poll and finishMotion compare against.
    TargetFilter = slot;
    const int rc = TevraSetPosition(id_, slot - 1);  // INDI counts slots from 1
    if (rc != TevraOk) {
        LOGF_ERROR("The wheel did not accept the move to slot %d: %s (%d).", slot, describe(rc),
                   rc);
        return false;
    }
    motion_ = Motion::Moving;
    motionStart_ = std::chrono::steady_clock::now();
    schedule();
    return true;
}

void TevraWheel::schedule() {
    SetTimer(kPollMs);
}

void TevraWheel::TimerHit() {
    // A timer left from a finished motion, or one firing after disconnect, does nothing and arms
    // no further timer.
    if (!isConnected() || motion_ == Motion::Idle) return;
    poll();
    if (motion_ != Motion::Idle) schedule();
}

void TevraWheel::poll() {
    int position = -1;
    const int rc = TevraGetPosition(id_, &position);
    if (rc == TevraFault) {
        // Past the library's re-sends the position is the 1-based slot the wheel stopped at.
        failMotion("The wheel did not settle on slot " + std::to_string(TargetFilter) +
                   (position > 0 ? "; it stopped at slot " + std::to_string(position) : "") + ".");
        return;
    }
    if (rc != TevraOk) {
        failMotion(std::string("The wheel stopped answering: ") + describe(rc) + " (" +
                   std::to_string(rc) + ").");
        return;
    }
    // A non-negative position means the wheel has settled; -1 means it is still moving or the
    // library has just re-sent the move.
    if (position >= 0) {
        finishMotion(position);
        return;
    }
    // A move started at t0 that still reports -1 fails on the first poll after t0 + 60 s.
    const auto limit = motion_ == Motion::Calibrating ? kCalibrateLimit : kMoveLimit;
    if (std::chrono::steady_clock::now() - motionStart_ > limit) {
        failMotion("The wheel did not stop in time.");
    }
}

void TevraWheel::finishMotion(int position) {
    // The kind is read before the reset: a calibration ends on whatever slot the wheel reports,
    // while a move must end on TargetFilter.
    const Motion was = motion_;
    motion_ = Motion::Idle;
    CurrentFilter = position + 1;
    if (was == Motion::Calibrating) {
        CalibrateS[0].s = ISS_OFF;
        CalibrateSP.s = IPS_OK;
        IDSetSwitch(&CalibrateSP, "Calibration done.");
        SelectFilterDone(CurrentFilter);
        return;
    }
    // With motion_ already Idle, failMotion leaves the Calibrate switch alone and puts only the
    // slot property in Alert; SelectFilterDone is never called for a wrong slot.
    if (CurrentFilter != TargetFilter) {
        failMotion("The wheel stopped at slot " + std::to_string(CurrentFilter) +
                   " instead of slot " + std::to_string(TargetFilter) + ".");
        return;
    }
    SelectFilterDone(CurrentFilter);
}

void TevraWheel::failMotion(const std::string& message) {
    // Read before the reset, so a failed calibration also turns its switch off and sets it to
    // Alert.
    const Motion was = motion_;
    motion_ = Motion::Idle;
    LOG_ERROR(message.c_str());
    if (was == Motion::Calibrating) {
        CalibrateS[0].s = ISS_OFF;
        CalibrateSP.s = IPS_ALERT;
        IDSetSwitch(&CalibrateSP, nullptr);
    }
    FilterSlotNP.s = IPS_ALERT;
    IDSetNumber(&FilterSlotNP, "%s", message.c_str());
}

bool TevraWheel::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                             int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 &&
        std::strcmp(name, CalibrateSP.name) == 0) {
        IUUpdateSwitch(&CalibrateSP, states, names, n);
        // Turning the switch off only resets the property; nothing is sent to the wheel and
        // motion_ is unchanged.
        if (CalibrateS[0].s != ISS_ON) {
            CalibrateSP.s = IPS_IDLE;
            IDSetSwitch(&CalibrateSP, nullptr);
            return true;
        }
        // A move or calibration already running is refused as busy without a library call.
        const int rc = motion_ == Motion::Idle ? TevraCalibrate(id_) : TevraBusy;
        if (rc != TevraOk) {
            CalibrateS[0].s = ISS_OFF;
            CalibrateSP.s = IPS_ALERT;
            IDSetSwitch(&CalibrateSP, "Calibration refused: %s (%d).", describe(rc), rc);
            return true;
        }
        motion_ = Motion::Calibrating;
        motionStart_ = std::chrono::steady_clock::now();
        CalibrateSP.s = IPS_BUSY;
        IDSetSwitch(&CalibrateSP, nullptr);
        FilterSlotNP.s = IPS_BUSY;
        IDSetNumber(&FilterSlotNP, nullptr);
        schedule();
        return true;
    }
    return INDI::FilterWheel::ISNewSwitch(dev, name, states, names, n);
}

bool TevraWheel::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 &&
        std::strcmp(name, SelectTP.name) == 0) {
        // Refused while connected, because Connect reads the choice only when it opens a wheel.
        if (isConnected()) {
            SelectTP.s = IPS_ALERT;
            IDSetText(&SelectTP, "Disconnect before choosing another wheel.");
            return true;
        }
        IUUpdateText(&SelectTP, texts, names, n);
        SelectTP.s = IPS_OK;
        IDSetText(&SelectTP, nullptr);
        // Saved at once, so a restarted driver picks the same wheel.
        saveConfig(true, SelectTP.name);
        return true;
    }
    return INDI::FilterWheel::ISNewText(dev, name, texts, names, n);
}

bool TevraWheel::saveConfigItems(FILE* fp) {
    INDI::FilterWheel::saveConfigItems(fp);
    IUSaveConfigText(fp, &SelectTP);
    return true;
}
