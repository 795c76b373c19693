#include "indi/KolviCCD.h"

#include <libindi/indicom.h>
#include <libindi/stream/streammanager.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr const char* kDeviceName = "Kolvi CCD";
constexpr const char* kCoolerTab = "Cooler";
constexpr const char* kDefaultWheel = "Tevra Wheel";
constexpr double kDefaultPixelUm = 5.86;
constexpr int kMaxBin = 4;
// White balance of colour cameras, as Astrelle starts with (1..99).
constexpr double kDefaultWbRed = 52;
constexpr double kDefaultWbBlue = 95;
constexpr int kFitsBpp8 = 8;
constexpr int kFitsBpp16 = 16;
constexpr int kRgbBpp = 24;
constexpr int kRgbAxes = 3;
constexpr int kMonoAxes = 2;

// Driver timer: the idle poll (temperature, cooler power) and the fine poll near the end of
// an exposure, which bounds how late a finished frame is noticed.
constexpr uint32_t kIdlePollMs = 1000;
constexpr uint32_t kFinePollMs = 5;
constexpr double kFinePollWindow = 0.1;   // seconds before the end
constexpr double kSetpointReached = 0.5;  // degrees
constexpr auto kUploadWait = std::chrono::seconds(30);
constexpr float kVideoGrace = 2.0F;  // seconds beyond the exposure time

// Mono cameras: 16 and 8 bits; colour cameras: the raw mosaic in 8 bits (CCD_CFA) or the
// debayered picture in 24 bits.
constexpr KolviCCD::Format kMonoFormats[] = {
    {"KOLVI_RAW16", "Mono 16 bit", kFitsBpp16},
    {"KOLVI_RAW8", "Mono 8 bit", kFitsBpp8},
};
constexpr KolviCCD::Format kColorFormats[] = {
    {"KOLVI_RAW8", "Raw 8 bit (RGGB)", kFitsBpp8},
    {"KOLVI_RGB24", "RGB 24 bit", kRgbBpp},
};

}  // namespace

KolviCCD::KolviCCD() : camera_(std::make_unique<Kolvi>()) {
    setVersion(1, 0);
    // The exposure worker wakes the driver's thread through this pipe the moment a frame is
    // ready, instead of waiting for the next timer.
    if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) == 0) {
        IEAddCallback(wakeFds_[0], &KolviCCD::onWake, this);
    } else {
        wakeFds_[0] = wakeFds_[1] = -1;
    }
}

void KolviCCD::onWake(int fd, void* self) {
    char drained[64];
    while (read(fd, drained, sizeof(drained)) > 0) {
    }
    static_cast<KolviCCD*>(self)->TimerHit();
}

KolviCCD::~KolviCCD() {
    aborted_ = true;
    joinExposure();
    videoRunning_ = false;
    if (videoThread_.joinable()) videoThread_.join();
    camera_->close();
    for (int fd : wakeFds_) {
        if (fd >= 0) close(fd);
    }
}

const char* KolviCCD::getDefaultName() {
    return kDeviceName;
}

bool KolviCCD::initProperties() {
    INDI::CCD::initProperties();

    IUFillNumber(&GainN[0], "GAIN", "Gain", "%.0f", 0, Kolvi::kGainMax, 1, 0);
    IUFillNumberVector(&GainNP, GainN, 1, getDeviceName(), "CCD_GAIN", "Gain", MAIN_CONTROL_TAB,
                       IP_RW, 60, IPS_IDLE);
    IUFillNumber(&OffsetN[0], "OFFSET", "Offset", "%.0f", 0, Kolvi::kOffsetMax, 1, 0);
    IUFillNumberVector(&OffsetNP, OffsetN, 1, getDeviceName(), "CCD_OFFSET", "Offset",
                       MAIN_CONTROL_TAB, IP_RW, 60, IPS_IDLE);
    IUFillNumber(&WhiteBalanceN[0], "WB_RED", "Red", "%.0f", Kolvi::kWhiteBalanceMin,
                 Kolvi::kWhiteBalanceMax, 1, kDefaultWbRed);
    IUFillNumber(&WhiteBalanceN[1], "WB_BLUE", "Blue", "%.0f", Kolvi::kWhiteBalanceMin,
                 Kolvi::kWhiteBalanceMax, 1, kDefaultWbBlue);
    IUFillNumberVector(&WhiteBalanceNP, WhiteBalanceN, 2, getDeviceName(), "WHITE_BALANCE",
                       "White balance", MAIN_CONTROL_TAB, IP_RW, 60, IPS_IDLE);
    IUFillSwitch(&CoolerS[0], "COOLER_ON", "On", ISS_OFF);
    IUFillSwitch(&CoolerS[1], "COOLER_OFF", "Off", ISS_ON);
    IUFillSwitchVector(&CoolerSP, CoolerS, 2, getDeviceName(), "CCD_COOLER", "Cooler", kCoolerTab,
                       IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
    IUFillNumber(&CoolerN[0], "CCD_COOLER_VALUE", "Power (%)", "%.0f", 0, 100, 1, 0);
    IUFillNumberVector(&CoolerNP, CoolerN, 1, getDeviceName(), "CCD_COOLER_POWER", "Cooler power",
                       kCoolerTab, IP_RO, 60, IPS_IDLE);

    // The pixel size is not in the camera's description: the user sets it (and the
    // configuration keeps it) through CCD_INFO.
    PrimaryCCD.getCCDInfo()->p = IP_RW;
    PrimaryCCD.setPixelSize(kDefaultPixelUm, kDefaultPixelUm);
    PrimaryCCD.setMinMaxStep("CCD_BINNING", "HOR_BIN", 1, kMaxBin, 1, false);
    PrimaryCCD.setMinMaxStep("CCD_BINNING", "VER_BIN", 1, kMaxBin, 1, false);
    // Everything the camera may do; Connect() narrows it to what this camera does.
    SetCCDCapability(CCD_CAN_ABORT | CCD_CAN_BIN | CCD_CAN_SUBFRAME | CCD_HAS_COOLER |
                     CCD_HAS_STREAMING);
    // The FILTER keyword comes from the wheel this device watches; ours by default.
    IUSaveText(&ActiveDeviceT[ACTIVE_FILTER], kDefaultWheel);
    IDSnoopDevice(kDefaultWheel, "FILTER_SLOT");
    IDSnoopDevice(kDefaultWheel, "FILTER_NAME");
    addAuxControls();
    setDefaultPollingPeriod(kIdlePollMs);
    return true;
}

bool KolviCCD::updateProperties() {
    INDI::CCD::updateProperties();
    if (isConnected()) {
        defineCameraProperties();
        schedule(kIdlePollMs);
    } else {
        deleteCameraProperties();
    }
    return true;
}

void KolviCCD::defineCameraProperties() {
    GainN[0].value = camera_->gain();
    OffsetN[0].value = camera_->offset();
    // Opening the camera switches its cooler on at the stored set-point.
    CoolerS[0].s = camera_->cooler() ? ISS_ON : ISS_OFF;
    CoolerS[1].s = camera_->cooler() ? ISS_OFF : ISS_ON;
    CoolerSP.s = camera_->cooler() ? IPS_BUSY : IPS_IDLE;
    m_TargetTemperature = camera_->setpoint();
    defineProperty(&GainNP);
    defineProperty(&OffsetNP);
    if (camera_->isColor()) defineProperty(&WhiteBalanceNP);
    if (HasCooler()) {
        defineProperty(&CoolerSP);
        defineProperty(&CoolerNP);
    }
}

void KolviCCD::deleteCameraProperties() {
    deleteProperty(GainNP.name);
    deleteProperty(OffsetNP.name);
    deleteProperty(WhiteBalanceNP.name);
    deleteProperty(CoolerSP.name);
    deleteProperty(CoolerNP.name);
}

bool KolviCCD::Connect() {
    if (Kolvi::scan(nullptr).empty()) {
        LOG_ERROR("No Kolvi camera found.");
        return false;
    }
    // Stored values the camera receives when it opens (a colour camera only).
    camera_->setWbred(static_cast<int>(WhiteBalanceN[0].value));
    camera_->setWblue(static_cast<int>(WhiteBalanceN[1].value));
    const int rc = camera_->open();
    if (rc != 0) {
        const char* text = Kolvi::errorString(rc);
        LOGF_ERROR("Opening the camera failed: %s (%d).", text ? text : "error", rc);
        return false;
    }
    describeCapabilities();
    const double pixelX =
        PrimaryCCD.getPixelSizeX() > 0 ? PrimaryCCD.getPixelSizeX() : kDefaultPixelUm;
    const double pixelY =
        PrimaryCCD.getPixelSizeY() > 0 ? PrimaryCCD.getPixelSizeY() : kDefaultPixelUm;
    SetCCDParams(camera_->wmax(), camera_->hmax(), kFitsBpp16, pixelX, pixelY);
    camera_->setBinning(1);
    addFormats();
    if (!applyFormat(cameraBpp_)) return false;
    LOGF_INFO("%s connected: %d x %d, %u-bit converter%s%s.", getDeviceName(), camera_->wmax(),
              camera_->hmax(), camera_->bitDepth(), camera_->isColor() ? ", colour" : "",
              camera_->hasCooler() ? ", cooled" : "");
    return true;
}

void KolviCCD::describeCapabilities() {
    uint32_t cap = CCD_CAN_ABORT | CCD_CAN_BIN | CCD_CAN_SUBFRAME | CCD_HAS_STREAMING;
    if (camera_->hasCooler()) cap |= CCD_HAS_COOLER;
    if (camera_->isColor()) cap |= CCD_HAS_BAYER;
    SetCCDCapability(cap);
    if (camera_->isColor()) {
        IUSaveText(&BayerT[0], "0");
        IUSaveText(&BayerT[1], "0");
        IUSaveText(&BayerT[2], "RGGB");
    }
}

const KolviCCD::Format* KolviCCD::formats(size_t* count) const {
    if (camera_->isColor()) {
        *count = std::size(kColorFormats);
        return kColorFormats;
    }
    *count = std::size(kMonoFormats);
    return kMonoFormats;
}

void KolviCCD::addFormats() {
    size_t count = 0;
    const Format* list = formats(&count);
    // Re-connecting (or another camera) lists the formats afresh.
    m_CaptureFormats.clear();
    CaptureFormatSP.resize(0);
    for (size_t i = 0; i < count; ++i) {
        addCaptureFormat({list[i].name, list[i].label, static_cast<uint8_t>(list[i].bpp), i == 0});
    }
    cameraBpp_ = list[0].bpp;
    const int chosen = CaptureFormatSP.findOnSwitchIndex();
    if (chosen >= 0 && static_cast<size_t>(chosen) < count) cameraBpp_ = list[chosen].bpp;
}

bool KolviCCD::SetCaptureFormat(uint8_t index) {
    size_t count = 0;
    const Format* list = formats(&count);
    if (index >= count) return false;
    if (!isConnected()) {
        cameraBpp_ = list[index].bpp;
        return true;
    }
    if (InExposure || videoRunning_) {
        LOG_WARN("The capture format cannot change during an exposure or video.");
        return false;
    }
    return applyFormat(list[index].bpp);
}

bool KolviCCD::applyFormat(int bpp) {
    const int rc = camera_->setBPP(bpp);
    if (rc != 0) {
        LOGF_ERROR("The camera refused %d-bit frames (%d).", bpp, rc);
        return false;
    }
    cameraBpp_ = bpp;
    PrimaryCCD.setBPP(bpp == kRgbBpp ? kFitsBpp8 : bpp);
    PrimaryCCD.setNAxis(bpp == kRgbBpp ? kRgbAxes : kMonoAxes);
    if (bpp == kRgbBpp) {
        SetCCDCapability(GetCCDCapability() & ~CCD_HAS_BAYER);
    } else if (camera_->isColor()) {
        SetCCDCapability(GetCCDCapability() | CCD_HAS_BAYER);
    }
    return applyFrame();
}

// Sends the requested region to the camera and records the region the camera took (width
// lowered to a multiple of 8, height to an even number, in binned pixels).
bool KolviCCD::applyFrame() {
    const int bin = std::max(1, PrimaryCCD.getBinX());
    int w = PrimaryCCD.getSubW();
    int h = PrimaryCCD.getSubH();
    if (w <= 0 || h <= 0) {
        w = camera_->wmax();
        h = camera_->hmax();
    }
    const int rc = camera_->setWindowX(PrimaryCCD.getSubX(), PrimaryCCD.getSubY(), w, h);
    if (rc != 0 || camera_->w() == 0 || camera_->h() == 0) {
        LOGF_ERROR("The camera refused the region %d,%d %dx%d (%d).", PrimaryCCD.getSubX(),
                   PrimaryCCD.getSubY(), w, h, rc);
        return false;
    }
    PrimaryCCD.setFrame(camera_->startX() * bin, camera_->startY() * bin, camera_->w() * bin,
                        camera_->h() * bin);
    const size_t bytes = size_t(camera_->w()) * camera_->h() * (cameraBpp_ / 8);
    std::lock_guard<std::mutex> guard(ccdBufferLock);
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(bytes));
    return true;
}

bool KolviCCD::UpdateCCDFrame(int x, int y, int w, int h) {
    if (InExposure || videoRunning_) {
        LOG_WARN("The region cannot change during an exposure or video.");
        return false;
    }
    PrimaryCCD.setFrame(x, y, w, h);
    return applyFrame();
}

bool KolviCCD::UpdateCCDBin(int binx, int biny) {
    if (binx != biny) {
        LOG_ERROR("The camera bins both axes alike.");
        return false;
    }
    if (InExposure || videoRunning_) {
        LOG_WARN("The binning cannot change during an exposure or video.");
        return false;
    }
    const int rc = camera_->setBinning(binx);
    if (rc != 0) {
        LOGF_ERROR("The camera refused binning %d (%d).", binx, rc);
        return false;
    }
    PrimaryCCD.setBin(binx, biny);
    return applyFrame();
}

bool KolviCCD::Disconnect() {
    if (InExposure) AbortExposure();
    joinExposure();
    if (videoRunning_) StopStreaming();
    camera_->close();
    return true;
}

// ---------------------------------------------------------------------------------------
// Exposures

bool KolviCCD::StartExposure(float duration) {
    if (InExposure || exposure_ != Exposure::Idle || videoRunning_) {
        LOG_ERROR("The camera is busy.");
        return false;
    }
    joinExposure();
    const int rc = camera_->setExpTime(duration);
    if (rc != 0) {
        LOGF_ERROR("The camera refused the exposure time %g s (%d).", duration, rc);
        return false;
    }
    PrimaryCCD.setExposureDuration(duration);
    ExposureTime = duration;
    aborted_ = false;
    exposure_ = Exposure::Running;
    InExposure = true;
    exposureEnd_ = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(duration));
    exposureThread_ = std::thread(&KolviCCD::runExposure, this);
    schedule(pollBefore(duration));
    return true;
}

void KolviCCD::runExposure() {
    // The camera object sleeps until the exposure's end before it asks for the frame: without
    // the kernel's default 50 us of timer slack it wakes on time.
    prctl(PR_SET_TIMERSLACK, 1UL);
    exposeResult_ = camera_->expose();
    if (exposeResult_ == 0 && !aborted_) {
        // Wait until the previous frame has been sent before its buffer is filled again.
        if (!waitForUpload() || !copyFrame(camera_->frame())) exposeResult_ = Kolvi::kErrNoData;
    }
    exposure_ = exposeResult_ == 0 ? Exposure::Done : Exposure::Failed;
    if (wakeFds_[1] >= 0) {
        const char wake = 1;
        (void)!write(wakeFds_[1], &wake, 1);
    }
}

bool KolviCCD::waitForUpload() {
    std::unique_lock<std::mutex> guard(uploadLock_);
    return uploadDone_.wait_for(guard, kUploadWait, [this] { return !uploading_; });
}

void KolviCCD::UploadComplete(INDI::CCDChip*) {
    std::lock_guard<std::mutex> guard(uploadLock_);
    uploading_ = false;
    uploadDone_.notify_all();
}

// Copies the frame into the chip's buffer in the layout FITS wants: samples as they are,
// colour as three planes (red, green, blue) of 8 bits.
bool KolviCCD::copyFrame(const Frame& frame) {
    if (frame.empty()) return false;
    std::lock_guard<std::mutex> guard(ccdBufferLock);
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(frame.bytes));
    uint8_t* out = PrimaryCCD.getFrameBuffer();
    if (frame.bpp != kRgbBpp) {
        std::memcpy(out, frame.data, frame.bytes);
        return true;
    }
    const size_t plane = frame.pixels();
    for (size_t i = 0; i < plane; ++i) {
        out[i] = frame.data[3 * i];
        out[plane + i] = frame.data[3 * i + 1];
        out[2 * plane + i] = frame.data[3 * i + 2];
    }
    return true;
}

bool KolviCCD::AbortExposure() {
    if (!InExposure) return true;
    aborted_ = true;
    camera_->stopExposure();
    joinExposure();
    InExposure = false;
    PrimaryCCD.setExposureLeft(0);
    LOG_INFO("Exposure aborted.");
    return true;
}

void KolviCCD::joinExposure() {
    if (exposureThread_.joinable()) exposureThread_.join();
    exposure_ = Exposure::Idle;
}

bool KolviCCD::deliverFrame() {
    // The worker has stored its result and is only ending: the next start (or abort,
    // disconnect) joins it, so the frame leaves without waiting for the thread to go.
    exposure_ = Exposure::Idle;
    InExposure = false;
    if (exposeResult_ != 0) {
        const char* text = Kolvi::errorString(exposeResult_);
        LOGF_ERROR("Exposure failed: %s (%d).", text ? text : "the camera gave no image",
                   exposeResult_);
        PrimaryCCD.setExposureFailed();
        return false;
    }
    PrimaryCCD.setExposureLeft(0);
    {
        std::lock_guard<std::mutex> guard(uploadLock_);
        uploading_ = true;
    }
    ExposureComplete(&PrimaryCCD);
    return true;
}

void KolviCCD::addFITSKeywords(INDI::CCDChip* targetChip) {
    INDI::CCD::addFITSKeywords(targetChip);
    fitsfile* fptr = *targetChip->fitsFilePointer();
    int status = 0;
    fits_update_key_lng(fptr, "GAIN", camera_->gain(), "Gain (0.1 dB)", &status);
    fits_update_key_lng(fptr, "OFFSET", camera_->offset(), "Offset", &status);
}

// ---------------------------------------------------------------------------------------
// Timer: exposure progress and end, temperature

// The next look at an exposure with `left` seconds to go: once a second, then just before
// the end, then often, so that a finished frame leaves within a few milliseconds.
uint32_t KolviCCD::pollBefore(double left) {
    if (left <= kFinePollWindow) return kFinePollMs;
    if (left < kIdlePollMs / 1000.0 + kFinePollWindow) {
        return static_cast<uint32_t>((left - kFinePollWindow) * 1000.0);
    }
    return kIdlePollMs;
}

void KolviCCD::schedule(uint32_t ms) {
    if (timerId_ >= 0) RemoveTimer(timerId_);
    timerId_ = SetTimer(ms);
}

void KolviCCD::TimerHit() {
    if (timerId_ >= 0) RemoveTimer(timerId_);
    timerId_ = -1;
    if (!isConnected()) return;
    uint32_t next = kIdlePollMs;
    bool delivered = false;
    if (InExposure) {
        const Exposure state = exposure_;
        if (state == Exposure::Done || state == Exposure::Failed) {
            deliverFrame();
            delivered = true;
        } else {
            const double left =
                std::chrono::duration<double>(exposureEnd_ - std::chrono::steady_clock::now())
                    .count();
            PrimaryCCD.setExposureLeft(std::max(0.0, left));
            next = pollBefore(left);
        }
    }
    // The temperature waits for the next tick while a frame is being sent.
    if (!delivered && (next == kIdlePollMs || !InExposure)) pollTemperature();
    schedule(InExposure ? next : kIdlePollMs);
}

void KolviCCD::pollTemperature() {
    if (!camera_->isOpen()) return;
    if (camera_->updateTemp() != 0) {
        TemperatureNP.s = IPS_ALERT;
        IDSetNumber(&TemperatureNP, nullptr);
        return;
    }
    TemperatureN[0].value = camera_->temperature();
    // A reading clears an earlier failed one; a set-point counts as reached within 0.5 C.
    const bool reached =
        std::fabs(camera_->temperature() - m_TargetTemperature) <= kSetpointReached;
    if (TemperatureNP.s == IPS_ALERT || (TemperatureNP.s == IPS_BUSY && reached)) {
        TemperatureNP.s = IPS_OK;
    }
    IDSetNumber(&TemperatureNP, nullptr);
    if (HasCooler()) {
        CoolerN[0].value = camera_->percent();
        CoolerNP.s = camera_->cooler() ? IPS_BUSY : IPS_IDLE;
        IDSetNumber(&CoolerNP, nullptr);
    }
}

// ---------------------------------------------------------------------------------------
// Cooler

int KolviCCD::SetTemperature(double temperature) {
    const int rc = camera_->setTemp(static_cast<float>(temperature), true);
    if (rc != 0) {
        LOGF_ERROR("The camera refused the set-point %.1f C (%d).", temperature, rc);
        return -1;
    }
    m_TargetTemperature = temperature;
    CoolerS[0].s = ISS_ON;
    CoolerS[1].s = ISS_OFF;
    CoolerSP.s = IPS_OK;
    IDSetSwitch(&CoolerSP, nullptr);
    if (std::fabs(camera_->temperature() - temperature) <= kSetpointReached) return 1;
    return 0;
}

bool KolviCCD::setCooler(bool on) {
    // Switching off sends the last set-point with it; switching on goes back to it.
    const int rc = camera_->setTemp(camera_->setpoint(), on);
    if (rc != 0) {
        LOGF_ERROR("The camera refused to switch the cooler %s (%d).", on ? "on" : "off", rc);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Properties of our own

// Gain and offset: the camera object clamps and stores the value, which the property then
// shows; a refusal by the camera shows as Alert.
void KolviCCD::applyControl(INumberVectorProperty* property, double values[], char* names[], int n,
                            int (Kolvi::*set)(int), int (Kolvi::*get)() const) {
    IUUpdateNumber(property, values, names, n);
    const int rc = (camera_.get()->*set)(static_cast<int>(std::lround(property->np[0].value)));
    property->np[0].value = (camera_.get()->*get)();
    property->s = rc == 0 ? IPS_OK : IPS_ALERT;
    IDSetNumber(property, rc == 0 ? nullptr : "The camera refused the value (%d).", rc);
}

bool KolviCCD::ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                           int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0) {
        if (std::strcmp(name, GainNP.name) == 0) {
            applyControl(&GainNP, values, names, n, &Kolvi::setGain, &Kolvi::gain);
            return true;
        }
        if (std::strcmp(name, OffsetNP.name) == 0) {
            applyControl(&OffsetNP, values, names, n, &Kolvi::setOffset, &Kolvi::offset);
            return true;
        }
        if (std::strcmp(name, WhiteBalanceNP.name) == 0) {
            IUUpdateNumber(&WhiteBalanceNP, values, names, n);
            const int rc =
                camera_->setWhiteBalanceRed(static_cast<int>(std::lround(WhiteBalanceN[0].value)),
                                            static_cast<int>(std::lround(WhiteBalanceN[1].value)));
            WhiteBalanceN[0].value = camera_->wbred();
            WhiteBalanceN[1].value = camera_->wblue();
            WhiteBalanceNP.s = rc == 0 ? IPS_OK : IPS_ALERT;
            IDSetNumber(&WhiteBalanceNP,
                        rc == 0 ? nullptr : "The camera refused the white balance.");
            return true;
        }
        INumberVectorProperty* info = PrimaryCCD.getCCDInfo();
        if (std::strcmp(name, info->name) == 0) {
            // Only the pixel size is the user's; the sensor size and depth stay the camera's.
            IUUpdateNumber(info, values, names, n);
            const double x = IUFindNumber(info, "CCD_PIXEL_SIZE_X")->value;
            const double y = IUFindNumber(info, "CCD_PIXEL_SIZE_Y")->value;
            const double pixel = IUFindNumber(info, "CCD_PIXEL_SIZE")->value;
            const bool squareChanged =
                std::find(names, names + n, std::string("CCD_PIXEL_SIZE")) != names + n;
            const double px = squareChanged ? pixel : x;
            const double py = squareChanged ? pixel : y;
            if (isConnected()) {
                SetCCDParams(camera_->wmax(), camera_->hmax(), PrimaryCCD.getBPP(), px, py);
            } else {
                PrimaryCCD.setPixelSize(px, py);
            }
            info->s = IPS_OK;
            IDSetNumber(info, nullptr);
            saveConfig(true, info->name);
            return true;
        }
    }
    return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

bool KolviCCD::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                           int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 &&
        std::strcmp(name, CoolerSP.name) == 0) {
        const int before = IUFindOnSwitchIndex(&CoolerSP);
        IUUpdateSwitch(&CoolerSP, states, names, n);
        const bool on = CoolerS[0].s == ISS_ON;
        if (setCooler(on)) {
            CoolerSP.s = on ? IPS_BUSY : IPS_IDLE;
        } else {
            IUResetSwitch(&CoolerSP);
            CoolerS[before < 0 ? 1 : before].s = ISS_ON;
            CoolerSP.s = IPS_ALERT;
        }
        IDSetSwitch(&CoolerSP, nullptr);
        return true;
    }
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 &&
        std::strcmp(name, EncodeFormatSP.getName()) == 0) {
        // INDI 1.9.9 crashes on the second native frame under indiserver: frames stay FITS.
        bool native = false;
        for (int i = 0; i < n; ++i) {
            native |= std::strcmp(names[i], EncodeFormatSP[FORMAT_NATIVE].getName()) == 0 &&
                      states[i] == ISS_ON;
        }
        EncodeFormatSP.reset();
        EncodeFormatSP[FORMAT_FITS].setState(ISS_ON);
        EncodeFormatSP.setState(native ? IPS_ALERT : IPS_OK);
        EncodeFormatSP.apply(native ? "Frames are sent as FITS only." : nullptr);
        return true;
    }
    return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

bool KolviCCD::saveConfigItems(FILE* fp) {
    INDI::CCD::saveConfigItems(fp);
    IUSaveConfigNumber(fp, PrimaryCCD.getCCDInfo());
    IUSaveConfigNumber(fp, &GainNP);
    IUSaveConfigNumber(fp, &OffsetNP);
    IUSaveConfigNumber(fp, &WhiteBalanceNP);
    return true;
}

// ---------------------------------------------------------------------------------------
// Video through the base class's streamer

bool KolviCCD::StartStreaming() {
    if (InExposure || videoRunning_) return false;
    const int rc = camera_->setExpTime(static_cast<float>(Streamer->getTargetExposure()));
    if (rc != 0 || camera_->startVideo() != 0) {
        LOG_ERROR("The camera refused to start video.");
        return false;
    }
    const bool rgb = cameraBpp_ == kRgbBpp;
    INDI_PIXEL_FORMAT format = INDI_MONO;
    if (rgb) {
        format = INDI_RGB;
    } else if (camera_->isColor()) {
        format = INDI_BAYER_RGGB;
    }
    Streamer->setPixelFormat(format, rgb ? kFitsBpp8 : static_cast<uint8_t>(cameraBpp_));
    Streamer->setSize(static_cast<uint16_t>(camera_->w()), static_cast<uint16_t>(camera_->h()));
    videoRunning_ = true;
    videoThread_ = std::thread(&KolviCCD::runVideo, this);
    return true;
}

void KolviCCD::runVideo() {
    while (videoRunning_) {
        if (camera_->getVideo(camera_->exptime() + kVideoGrace) != 0) continue;
        const Frame frame = camera_->frame();
        if (frame.empty()) continue;
        // Video frames come in the camera's B,G,R order; the streamer's INDI_RGB is R,G,B. The
        // frame is this thread's until the next read, so it is turned round in place.
        if (frame.bpp == kRgbBpp) {
            uint8_t* p = frame.data;
            for (size_t i = 0; i < frame.pixels(); ++i, p += 3) std::swap(p[0], p[2]);
        }
        std::lock_guard<std::mutex> guard(ccdBufferLock);
        Streamer->newFrame(frame.data, static_cast<uint32_t>(frame.bytes));
    }
}

bool KolviCCD::StopStreaming() {
    videoRunning_ = false;
    if (videoThread_.joinable()) videoThread_.join();
    camera_->stopVideo();
    return true;
}
