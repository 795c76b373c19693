// Acquisition loops, display and file output of the controller.
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QImageWriter>
#include <QLineEdit>
#include <QPushButton>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/AppDelegate.h"
#include "app/Debayer.h"
#include "app/DisplayPanel.h"
#include "app/FileControls.h"
#include "app/ImageView.h"
#include "app/RunControls.h"
#include "app/RunNumber.h"
#include "app/RunStatus.h"
#include "app/Stretch.h"
#include "devices/BayerMosaic.h"
#include "devices/DeviceError.h"
#include "devices/Kolvi.h"
#include "devices/Tevra.h"
#include "fits/FITS.h"
#include "fits/ObservationCards.h"
#include "remote/Orvik.h"
#include "support/GuiThread.h"
#include "support/Logger.h"
#include "support/Notice.h"
#include "support/Ypref.h"
#include "support/Yutil.h"
#include "ui_ConfigWindow.h"
#include "ui_MainWindow.h"
#include "ui_PreferencesPanel.h"

namespace {

using Clock = std::chrono::system_clock;

constexpr float kFrameWaitMargin = 2.0F;  // seconds beyond the exposure time
constexpr double kPaceShare = 0.5;        // sleep half of what is left of an exposure
constexpr int kMsPerSecond = 1000;
constexpr int kColourBpp = 24;
constexpr int kMonoBpp = 16;
constexpr int kVideoBpp8 = 8;
constexpr size_t kTextSize = 256;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char text[kTextSize];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

double secondsSince(const std::optional<Clock::time_point>& date) {
    return date ? YsecondsSince(*date) : 0.0;
}

}  // namespace

std::optional<Clock::time_point> AppDelegate::lastImage() const {
    const int64_t ns = lastImageNs_.load();
    if (ns == kNoDate) return std::nullopt;
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

void AppDelegate::setLastImage(std::optional<Clock::time_point> date) {
    lastImageNs_.store(
        date
            ? std::chrono::duration_cast<std::chrono::nanoseconds>(date->time_since_epoch()).count()
            : kNoDate);
}

QString AppDelegate::fitsPath() const {
    const std::lock_guard<std::mutex> hold(fitsPathLock_);
    return fitsPath_;
}

void AppDelegate::setFitsPath(const QString& path) {
    const std::lock_guard<std::mutex> hold(fitsPathLock_);
    fitsPath_ = path;
}

void AppDelegate::action_button(QObject* sender) {
    if (!GuiThread::isCurrent()) {
        GuiThread::run([this, sender] { action_button(sender); });
        return;
    }
    if (running_.load()) {
        stop_.store(true);
        ui_->chk_loop->setEnabled(true);
        if (exposing_.load()) {
            // Stop means stop: a loop would start the next exposure at once.
            ui_->chk_loop->setChecked(false);
            stopExposure();
        }
        return;
    }
    if (quitting_ || !ccd) return;
    // Set here, not only by the new thread: a second press queued behind this one must
    // already see a run in progress.
    running_.store(true);
    const auto* button = qobject_cast<QPushButton*>(sender);
    const bool video = button != nullptr && button->text() == QLatin1String("Video");
    exposing_.store(!video);
    exposureStop_.store(false);
    if (video) {
        ui_->chk_loop->setEnabled(false);
        runControls_->streaming();
    } else {
        runControls_->exposing();
    }
    const bool started = video ? jobs_.start([this] { run_video(nullptr); })
                               : jobs_.start([this] { run_image(nullptr); });
    if (!started) {
        running_.store(false);
        runControls_->idle();
    }
}

int AppDelegate::openCCD(int wide, bool rawColour) {
    fprintf(stderr, "%s(%d)", "-[AppDelegate openCCD:]", wide);
    int result = ccd->open();
    if (result != 0) return result;

    const bool cooler = ccd->hasCooler();
    const unsigned depth = ccd->bitDepth();
    jobs_.post([this, cooler, depth] {
        ui_->edit_cool->setHidden(!cooler);
        const bool wideSelected = prefs_->pop_vbits->currentIndex() == 1;
        prefs_->pop_vbits->removeItem(1);
        prefs_->pop_vbits->addItem(depth == 12 ? QStringLiteral("12") : QStringLiteral("16"));
        if (wideSelected) prefs_->pop_vbits->setCurrentIndex(1);
    });

    const int bpp = wide == 0 ? kVideoBpp8 : (ccd->isColor() && !rawColour ? kColourBpp : kMonoBpp);
    result = ccd->setBPP(bpp);
    if (result != 0) return result;
    return ccd->setFlipX(flipX_.load(), flipY_.load());
}

void AppDelegate::run_image(void* arg) {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate run_image:]", arg);
    running_.store(true);
    appLogger->append("-[AppDelegate run_image:]");
    if (openCCD(1, true) != 0) {
        jobs_.post([this] { runStatus_->exposureFailed("cannot open the camera"); });
        endRun();
        Notice::openNotice("failed to open connection to camera", "Astrelle");
        return;
    }
    const double seconds = double(ccd->exptime());
    jobs_.post([this, seconds] { runStatus_->exposureStarted(seconds); });
    // A stop asked for before the camera started is kept; one that came too late to cut
    // the exposure short still drops its frame.
    const int result = exposureStop_.load() ? Kolvi::kExposeStopped : ccd->expose();
    if (result == Kolvi::kExposeStopped || exposureStop_.load()) {
        appLogger->append("exposure stopped");
        jobs_.post([this] { runStatus_->exposureStopped(); });
    } else if (result != 0) {
        showWarning("exposure failed", result);
        const QString reason = QString::fromStdString(describeError(result));
        jobs_.post([this, reason] { runStatus_->exposureFailed(reason); });
    } else {
        const int run = runNumber_.load();
        // The frame as filled: the geometry may change meanwhile from the interface.
        const Frame frame = ccd->frame();
        // A colour exposure is saved twice under one run number: its raw mosaic as FITS,
        // then the JPEG of the screen, which advances the number.
        const bool save = writeFits_.load();
        const bool colour = frame.bayerPattern >= 0 || frame.bpp == kColourBpp;
        if (save && frame.bpp == kMonoBpp) writeFitsFile(frame, !colour);
        showFrame(forDisplay(frame), [this, run, save, colour](const QImage& bitmap) {
            if (save && colour) saveJpeg(bitmap);
            // A saved file reported itself; otherwise say the exposure is done.
            if (runNumber_.load() == run) runStatus_->exposureDone();
        });
    }
    setLastImage(Clock::now());
    endRun();
}

void AppDelegate::stopExposure() {
    exposureStop_.store(true);
    // The camera call may wait for the remote link; the interface does not.
    jobs_.start([this] {
        const int result = ccd->stopExposure();
        if (result != 0) showWarning("stopping the exposure failed", result);
    });
}

void AppDelegate::endRun() {
    GuiThread::run([this] { runControls_->idle(); });
    running_.store(false);
}

void AppDelegate::reportSaved(const std::string& path) {
    jobs_.post([this, file = QString::fromStdString(path)] { runStatus_->saved(file); });
}

void AppDelegate::run_video(void* arg) {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate run_video:]", arg);
    running_.store(true);
    stop_.store(false);
    appLogger->append("-[AppDelegate run_video:]");
    if (openCCD(videoBits_.load() == kVideoBpp8 ? 0 : 1) != 0) {
        endRun();
        Notice::openNotice("failed to open connection to camera", "Astrelle");
        return;
    }
    if (ccd->startVideo() != 0) {
        ccd->close();
        endRun();
        Notice::openNotice("failed to start video", "Astrelle");
        return;
    }
    jobs_.post([this] { runStatus_->videoStarted(); });
    // A server that went away (or came back as a new session, its video stopped) sends no
    // more frames: the video ends and says so instead of waiting on.
    const unsigned session = orvikServer ? orvikServer->connects() : 0;
    bool linkLost = false;
    uint64_t delivered = 0;
    int dropped = 0;
    auto droppedRead = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    GuiThread::post([this] { fileControls_->videoRunning(true); });
    do {
        if (ccd->getVideo(ccd->exptime() + kFrameWaitMargin) != 0) {
            if (serverSessionEnded(session)) {
                linkLost = true;
                break;
            }
            const double rate = 1.0 / secondsSince(ccd->date());
            YsetText(ui_->edit_fps, format("%.1f fps", rate).c_str());
            continue;
        }
        ++delivered;
        // Asked of the camera once a second: it is a device exchange between frames.
        if (std::chrono::steady_clock::now() - droppedRead >= std::chrono::seconds(1)) {
            dropped = ccd->droppedFrames();
            droppedRead = std::chrono::steady_clock::now();
        }
        const Frame frame = ccd->frame();
        fileControls_->offerFrame(frame);  // before the stretch changes the pixels
        showFrame(frame, [this, delivered, dropped](const QImage& /*bitmap*/) {
            ui_->edit_fps->setText(QString::asprintf("%.1f fps", ccd->fps()));
            runStatus_->videoFrame(delivered, dropped);
        });
        const auto pace = float(double(ccd->exptime()) - secondsSince(ccd->date()));
        if (pace > 0) Ysleep(int(pace * kPaceShare * kMsPerSecond));
    } while (!stop_.load());
    ccd->stopVideo();
    GuiThread::post([this] { fileControls_->videoRunning(false); });
    YsetText(ui_->edit_fps, "");
    if (linkLost) {
        appLogger->append("video stopped: the connection to orvik-server was lost");
        GuiThread::run([this] {
            runStatus_->videoEnded();
            watchServerLink();  // the loss is told now, not at the next tick
            runStatus_->note(
                QStringLiteral("Video stopped: the connection to orvik-server was lost"));
        });
    } else {
        GuiThread::run([this] { runStatus_->videoEnded(); });
    }
    endRun();
}

Frame AppDelegate::forDisplay(const Frame& frame) {
    BayerMosaic filters;
    if (!BayerMosaic::of(frame, &filters)) return frame;
    // The white balance as the camera's own colour pictures take it: the start-up values
    // leave the sensor's colours as they are.
    const Debayer::Balance balance{double(ccd->wbred()) / kDefaultWbRed,
                                   double(ccd->wblue()) / kDefaultWbBlue};
    return Debayer::toRgb24(frame, filters, &colourPixels_, balance);
}

void AppDelegate::showWarning(const char* text, int code) {
    const std::string message = format("%s, err=%d\r%s", text, code, describeError(code).c_str());
    appLogger->message(message.c_str(), 1, kWarningSeconds, true);
}

// --- display ---

void AppDelegate::showFrame(const Frame& frame, const std::function<void(const QImage&)>& then) {
    DisplayPipeline& pipeline = display_->pipeline();
    pipeline.begin(frame);
    const auto n = unsigned(frame.pixels());
    if (!pipeline.shown().raw) {
        scale_min = 0;
        scale_max = 0;
    } else if (frame.bpp == kMonoBpp) {
        scale16(frame.samples(), n);
    } else if (frame.bpp == kVideoBpp8) {
        scale8(frame.data, n);
    } else {
        const StretchCuts cuts = pipeline.stretch(frame.data, frame.bpp, n);
        scale_min = cuts.min;
        scale_max = cuts.max;
    }
    const DisplayPipeline::Shown& shown = pipeline.shown();
    GuiThread::run([this, &frame, &shown, &then] {
        const QImage bitmap = update(frame.data, int(frame.w), int(frame.h), int(frame.bpp));
        display_->frameShown(shown);
        then(bitmap);
    });
}

// The display's stretch of the frame that showFrame began: the cuts the user chose or the
// automatic ones, with the histogram's statistics.
void AppDelegate::scale8(uint8_t* bytes, unsigned n) {
    const StretchCuts cuts = display_->pipeline().stretch(bytes, kVideoBpp8, n);
    scale_min = cuts.min;
    scale_max = cuts.max;
}

void AppDelegate::scale16(uint16_t* samples, unsigned n) {
    const StretchCuts cuts =
        display_->pipeline().stretch(reinterpret_cast<uint8_t*>(samples), kMonoBpp, n);
    scale_min = cuts.min;
    scale_max = cuts.max;
}

QImage AppDelegate::update(const void* data, int w, int h, int b) {
    const QImage bitmap = DisplayPanel::bitmap(data, w, h, b);
    ui_->view_image->setImage(bitmap);
    framesShown_.fetch_add(1);
    // Colour frames are stretched too (linked cuts from their luminance).
    ui_->edit_scale->setText(QString::asprintf("%d %d", scale_min, scale_max));
    return bitmap;
}

QImage AppDelegate::flip_x(const QImage& image) {
    QImage mirrored = image.mirrored(true, false);
    ui_->view_image->setImage(mirrored);
    display_->shownMirrored(true, false);
    return mirrored;
}

QImage AppDelegate::flip_y(const QImage& image) {
    QImage mirrored = image.mirrored(false, true);
    ui_->view_image->setImage(mirrored);
    display_->shownMirrored(false, true);
    return mirrored;
}

// --- file output ---

void AppDelegate::reportFileFailure(const std::string& text) {
    appLogger->append(text.c_str());
    Notice::openNotice(text.c_str(), "Astrelle", kFailedOpenNoticeSeconds);
}

// What the header says of this frame; the texts typed into the window are read on the
// interface thread while the caller waits.
Observation AppDelegate::observation(const Frame& frame) {
    Observation obs;
    obs.opened = time(nullptr);
    obs.exptime = double(ccd->exptime());
    obs.bin = frame.bin;
    obs.startX = frame.startX;
    obs.startY = frame.startY;
    obs.w = frame.w;
    obs.h = frame.h;
    obs.gain = ccd->gain();
    obs.offset = ccd->offset();
    obs.temperature = double(ccd->temperature());
    obs.coolerPercent = double(ccd->percent());
    if (filterWheel && filterWheel->numPos() > 0) obs.filter = filterName(filterWheel->curPos());
    GuiThread::run([this, &obs] {
        obs.object = FileControls::fitsText(ui_->edit_object->text());
        obs.comment = FileControls::fitsText(ui_->edit_comment->text());
        obs.frameType = fileControls_->frameType();
        obs.pixelSize = fileControls_->pixelSize();
    });
    const char* version = AppBundleShortVersion();
    const char* build = AppBundleVersion();
    obs.software =
        format("Version %s (%s)", version ? version : "unknown", build ? build : "unknown");
    obs.start = frame.start;
    BayerMosaic filters;
    if (BayerMosaic::of(frame, &filters)) obs.bayerPattern = filters.name();
    obs.instrument = cameraModel_;
    if (ccd->cooler()) obs.setTemp = double(ccd->setpoint());
    return obs;
}

// Creates the next exposure file that does not exist yet; logs when the run number had to
// move past files already there.
std::optional<int> AppDelegate::claimRunNumber(const char* suffix,
                                               const std::function<int(int)>& create) {
    const int wanted = runNumber_.load();
    const RunNumber::Claim claim = RunNumber::claim(wanted, create);
    if (claim.error != 0) return std::nullopt;
    if (claim.number != wanted) {
        const std::string text = RunNumber::fileName(wanted, suffix) + " exists: saved as " +
                                 RunNumber::fileName(claim.number, suffix);
        appLogger->append(text.c_str());
        runNumber_.store(claim.number);
    }
    return claim.number;
}

void AppDelegate::writeFitsFile(const Frame& frame, bool advance) {
    const std::unique_ptr<FITS> fits = FITS::initWithBase("qv", frame.w, frame.h);
    if (!fits) {
        showWarning("no memory for the FITS file", Kolvi::kErrError);
        return;
    }
    if (frame.bitDepth == 12) fits->setBzero(0);
    fits->setExclusive(true);
    const std::string folder = fitsPath().toStdString();
    const auto claimed = claimRunNumber(".fits", [&](int n) {
        return fits->open(RunNumber::fileName(n, ".fits").c_str(), {folder}) ? 0
                                                                             : fits->failedErrno();
    });
    if (!claimed) {
        const std::string name = RunNumber::fileName(runNumber_.load(), ".fits");
        reportFileFailure("failed to open " + fits->failedFile().value_or(folder + "/" + name));
        return;
    }

    writeObservationCards(*fits, observation(frame));
    fits->endHeader();
    fits->writeData(frame.samples());

    if (fits->close(1) != 0) {
        // Incomplete file: it is not counted, and qv.fits keeps naming the last good one.
        reportFileFailure("failed to write " + fits->failedFile().value_or(fits->linktarg()));
        return;
    }
    if (advance) updateRunNumber(1);
    appLogger->append(fits->linktarg().c_str());
    reportSaved(fits->linktarg());
}

void AppDelegate::updateRunNumber(int step) {
    runNumber_.store(RunNumber::advance(runNumber_.load(), step));
    YprefPutInt("kel_fileNumber", runNumber_.load(), false);
    YsetText(prefs_->edit_run, std::to_string(runNumber_.load()).c_str());
}

void AppDelegate::saveJpeg(const QImage& bitmap) {
    const QString folder = fitsPath();
    QString path;
    QString error;
    const auto claimed = claimRunNumber(".jpg", [&](int n) {
        path = folder + "/" + QString::fromStdString(RunNumber::fileName(n, ".jpg"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            error = file.errorString();
            return QFile::exists(path) ? EEXIST : EIO;
        }
        QImageWriter writer(&file, "jpeg");
        if (writer.write(bitmap)) return 0;
        error = writer.errorString();
        file.remove();
        return EIO;
    });
    if (!claimed) {
        reportFileFailure("failed to write " + path.toStdString() + ": " + error.toStdString());
        return;
    }
    updateRunNumber(1);
    reportSaved(path.toStdString());
}
