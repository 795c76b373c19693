// Status timer, control actions, menu and preferences panel of the controller.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/AppDelegate.h"
#include "app/ImageView.h"
#include "app/RunStatus.h"
#include "app/TemperatureGraph.h"
#include "devices/Kolvi.h"
#include "devices/Tevra.h"
#include "support/BuildInfo.h"
#include "support/GuiThread.h"
#include "support/Logger.h"
#include "support/Notice.h"
#include "support/Ylaunch.h"
#include "support/Ypref.h"
#include "support/Yutil.h"
#include "ui_ConfigWindow.h"
#include "ui_MainWindow.h"
#include "ui_PreferencesPanel.h"

namespace {

// Size of the char buffers that menu and binning titles are copied into before they are matched or
// parsed.
constexpr int kTitleSize = 128;
// Size of every formatted notice and readout buffer; snprintf cuts longer text to fit, so a very
// long field text shows shortened in a notice.
constexpr size_t kTextSize = 256;

// The number a text field holds, read as a desktop text field reads it: leading blanks,
// then the longest number at the start. None when the text does not start with a number.
std::optional<double> leadingNumber(const QLineEdit* field) {
    // The UTF-8 bytes are kept in a local so the pointer passed to strtod stays valid for the
    // whole parse.
    const QByteArray text = field->text().toUtf8();
    const char* start = text.constData();
    char* end = nullptr;
    // strtod skips leading blanks and stops at the first character that cannot extend the number,
    // so "12.5s" gives 12.5 and "abc" leaves end at start.
    const double value = strtod(start, &end);
    // No character was consumed, so the text does not begin with a number.
    if (end == start) return std::nullopt;
    return value;
}

double doubleValue(const QLineEdit* field) {
    // A field that holds no number counts as 0, so an unreadable loop interval reads as 0 seconds.
    return leadingNumber(field).value_or(0.0);
}

// Tells the user which setting was refused, quoting the field text as typed.
void notANumber(const char* setting, const QLineEdit* field) {
    char text[kTextSize];
    snprintf(text, sizeof text, "setting %s: \"%s\" is not a number", setting,
             field->text().toUtf8().constData());
    Notice::openNotice(text, "Astrelle");
}

// Reports a nonzero result code from the camera for the named setting.
void refused(const char* setting, int code) {
    char text[kTextSize];
    snprintf(text, sizeof text, "setting %s, err=%d", setting, code);
    Notice::openNotice(text, "Astrelle");
}

void openFolder(const QString& path) {
    // The local path becomes a file URL so the system opens the folder with its usual handler.
    YopenURL(QUrl::fromLocalFile(path).toString().toUtf8().constData());
}

}  // namespace

// Two checks in order: first the text must start with a number, and if not, the field is reset to
// the current value and nothing is returned. Then InputLimits::check may correct or reject the
// value. Any message goes to the run status and the field is rewritten to show the value used, or
// the current one when check gave none. The result is that checked value, which can still be
// empty.
std::optional<double> AppDelegate::limited(InputLimits::Field limits, QLineEdit* field,
                                           const char* setting, double current) {
    if (!leadingNumber(field)) {
        notANumber(setting, field);
        field->setText(InputLimits::show(limits, current));
        return std::nullopt;
    }
    const InputLimits::Checked checked = InputLimits::check(limits, field->text());
    if (!checked.message.isEmpty()) {
        runStatus_->note(checked.message);
        field->setText(InputLimits::show(limits, checked.value.value_or(current)));
    }
    return checked.value;
}

// --- status timer ---

void AppDelegate::fireTimer(QTimer* /*timer*/) {
    // The server link is watched before the camera test, so a lost link is noticed even with no
    // camera.
    watchServerLink();
    if (!ccd) return;
    // Looping only starts a new exposure when idle. With no earlier image the elapsed time counts
    // as 0, so it fires at once only when the loop field reads 0 or less (or holds no number).
    if (!running_.load() && ui_->chk_loop->isChecked()) {
        const std::optional<std::chrono::system_clock::time_point> last = lastImage();
        const double elapsed = last ? YsecondsSince(*last) : 0.0;
        if (elapsed >= doubleValue(ui_->edit_loop)) action_button(ui_->but_image);
    }
    // The temperature is read during runs too: the camera serves it between exposure polls
    // and frames, on a job, so the interface never waits for the camera.
    if (now() < temp_last + temp_interval) return;
    // One reading at a time: behind a slow camera (a remote one moving an image) readings
    // do not pile up; the one under way shows a fresh value soon enough.
    const time_t at = now();
    // exchange returns the old flag: when a reading is already under way nothing starts. If the
    // job could not be started, the flag is cleared here, because the job that would clear it
    // never runs.
    if (!tempReading_.exchange(true) && !jobs_.start([this, at] {
            readTemperature(at);
            tempReading_ = false;
        }))
        tempReading_ = false;
    // The time is stamped even when a reading was skipped, so a busy camera is asked again only
    // after the next interval.
    temp_last = at;
    // The interval grows by one second per attempt up to kTempIntervalMax, e.g. 3 becomes 4;
    // action_pref resets it after Apply.
    temp_interval = temp_interval < kTempIntervalMax ? temp_interval + 1 : kTempIntervalMax;
}

// Runs on a job thread. at is the time the reading was asked for, and it becomes the graph
// sample's time.
void AppDelegate::readTemperature(time_t at) {
    ccd->updateTemp();
    const double temperature = ccd->temperature();
    const bool cooler = ccd->hasCooler();
    // Without a cooler the graph gets kNoPower and the cooler field keeps its old text.
    const double power = cooler ? double(ccd->percent()) : TemperatureGraph::kNoPower;
    char text[kTextSize];
    snprintf(text, sizeof text, "%.1f", temperature);
    YsetText(ui_->edit_temp, text);
    if (cooler) {
        snprintf(text, sizeof text, "%.0f", power);
        YsetText(ui_->edit_cool, text);
    }
    // The graph sample is handed over through jobs_.post, unlike the text fields, which are set
    // directly through YsetText.
    jobs_.post(
        [this, at, temperature, power] { tempGraph_->addSample(double(at), temperature, power); });
}

// --- controls ---

void AppDelegate::action_edit(QObject* field) {
    if (!ccd) return;
    // Exposure time is sent to the camera but not saved as a preference; a refusal only raises a
    // notice.
    if (field == ui_->edit_exptime) {
        const std::optional<double> seconds = limited(InputLimits::kExposure, ui_->edit_exptime,
                                                      "exposure time", double(ccd->exptime()));
        if (!seconds) return;
        const int result = ccd->setExpTime(float(*seconds));
        if (result != 0) refused("exposure time", result);
    } else if (field == prefs_->edit_offset) {
        const std::optional<double> offset =
            limited(InputLimits::kOffset, prefs_->edit_offset, "offset", ccd->offset());
        if (!offset) return;
        const int result = ccd->setOffset(int(*offset));
        if (result != 0) return refused("offset", result);
        // The value saved is read back from the camera after a successful set, not taken from the
        // text field.
        YprefPutInt("kel_offset", ccd->offset(), false);
    } else if (field == prefs_->edit_gain) {
        const std::optional<double> gain =
            limited(InputLimits::kGain, prefs_->edit_gain, "gain", ccd->gain());
        if (!gain) return;
        const int result = ccd->setGain(int(*gain));
        if (result != 0) return refused("gain", result);
        YprefPutInt("kel_gain", ccd->gain(), false);
    }
}

// The trace line goes to stderr for each menu change.
void AppDelegate::action_binning(QObject* /*menu*/) {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate action_binning:]",
            static_cast<void*>(ui_->pop_binning));
    if (!ccd) return;
    if (running_.load()) {
        // During a run the menu is put back to the camera's binning; entry i stands for binning
        // i+1.
        ui_->pop_binning->setCurrentIndex(ccd->bin() - 1);
        return;
    }
    char title[kTitleSize];
    YcharsFromString(ui_->pop_binning->currentText().toStdString(), title, kTitleSize);
    int binning = 0;
    int unused = 0;
    // Only the first number of a title such as "2x2" is used, so a title that starts "3x…" sets
    // binning 3. A title with no leading number leaves the binning as it is.
    if (sscanf(title, "%dx%d", &binning, &unused) >= 1) ccd->setBinning(binning);
}

void AppDelegate::action_check(QObject* box) {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate action_check:]", static_cast<void*>(box));
    if (box == ui_->chk_reticle) {
        ui_->view_image->setReticleMode(ui_->chk_reticle->isChecked() ? 1 : 0);
    } else if (box == ui_->chk_flipx || box == ui_->chk_flipy) {
        const bool horizontal = box == ui_->chk_flipx;
        // Both flip boxes share this branch; horizontal picks which atomic flag and which
        // preference key are written.
        const int on = static_cast<QCheckBox*>(box)->isChecked() ? 1 : 0;
        (horizontal ? flipX_ : flipY_).store(on);
        YprefPutInt(horizontal ? "kel_flipX" : "kel_flipY", on, false);
        // The camera always gets both flags together, whichever box changed.
        if (ccd) ccd->setFlipX(flipX_.load(), flipY_.load());
        // The image already on screen is flipped once, so it matches the new setting without a new
        // exposure.
        if (horizontal)
            flip_x(ui_->view_image->image());
        else
            flip_y(ui_->view_image->image());
    } else if (box == ui_->chk_fits) {
        // Only stored here; whether FITS files are written is decided where the flag is read.
        writeFits_.store(ui_->chk_fits->isChecked());
    }
}

void AppDelegate::action_filter(QObject* sender) {
    const auto* button = qobject_cast<QPushButton*>(sender);
    // The sender is either a push button (calibrate) or the filter menu; the title is used only in
    // the trace line.
    const QString title = button ? button->text() : ui_->pop_filter->currentText();
    fprintf(stderr, "%s(%s)\n", "-[AppDelegate action_filter:]", title.toUtf8().constData());
    if (!filterWheel) return;
    // A disabled menu or calibrate button means the wheel is not set up or an operation is under
    // way, so the request is dropped.
    if (!ui_->pop_filter->isEnabled() || !ui_->but_calibrate->isEnabled()) return;
    // -1 marks a calibration request; only the menu supplies a slot.
    const int slot = sender == ui_->pop_filter ? ui_->pop_filter->currentIndex() : -1;
    auto* control = qobject_cast<QWidget*>(sender);
    if (control == nullptr) return;
    // The control that asked stays disabled until its job ends, which blocks a second request from
    // it meanwhile.
    control->setEnabled(false);
    jobs_.start([this, slot, control] {
        if (control == ui_->pop_filter) {
            // The menu names what is in the beam, not what was asked for: a move that failed
            // or stopped on another slot is told, and the menu follows the wheel's report.
            const int result = onWheel([this, slot] { return filterWheel->moveToPosition(slot); });
            if (result != 0) showWarning("filter move failed", result);
            const int reported = filterWheel->curPos();
            GuiThread::run([this, reported] {
                // A reported position beyond the menu's entries clears the selection (-1) rather
                // than showing a wrong filter.
                ui_->pop_filter->setCurrentIndex(reported < ui_->pop_filter->count() ? reported
                                                                                     : -1);
            });
        } else {
            onWheel([this] { return filterWheel->calibrate(); });
            // After calibration the menu shows the first slot.
            GuiThread::run([this] { ui_->pop_filter->setCurrentIndex(0); });
        }
        YsetEnabled(control, true);
    });
}

// Two forms are accepted. "x1:x2 y1:y2" gives 1-based inclusive ranges and turns into a 0-based
// origin and a size, e.g. "11:110 21:220" gives x 10, y 20, w 100, h 200. If fewer than four
// numbers parse, the defaults are returned. Any text without a colon is read as "x y w h", and
// values that do not parse keep their defaults, so "5 6" moves the origin and keeps the default
// size.
AppDelegate::WindowGeometry AppDelegate::parseWindow(const std::string& text,
                                                     WindowGeometry defaults) {
    WindowGeometry g = defaults;
    if (text.find(':') != std::string::npos) {
        int x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        if (sscanf(text.c_str(), "%d:%d %d:%d", &x1, &x2, &y1, &y2) == 4)
            g = {x1 - 1, y1 - 1, x2 - x1 + 1, y2 - y1 + 1};
        return g;
    }
    int values[4] = {g.x, g.y, g.w, g.h};
    sscanf(text.c_str(), "%d %d %d %d", &values[0], &values[1], &values[2], &values[3]);
    return {values[0], values[1], values[2], values[3]};
}

void AppDelegate::updateWindowGeometry(bool exposeAfter) {
    fprintf(stderr, "%s:%p\n", "-[AppDelegate updateWindowGeometry:]", static_cast<void*>(this));
    if (!ccd) return;
    // The defaults are the full camera frame, used when window mode is off or the text cannot be
    // read.
    const WindowGeometry defaults{0, 0, int(ccd->w()), int(ccd->h())};
    if (running_.load()) {
        Notice::openNotice("cannot update window geometry while taking data", "Astrelle");
        return;
    }
    windowMode_ = prefs_->chk_window->isChecked();
    const WindowGeometry g = windowMode_ ? checkedWindow(defaults) : defaults;
    // The text is saved as typed, after checkedWindow may have rewritten it.
    YprefPutString("kel_window", prefs_->edit_window->text().toStdString(), false);
    YprefPutInt("kel_useWindow", windowMode_ ? 1 : 0, false);
    // The flag is copied so the job uses the value read now, not a later change to windowMode_.
    const bool windowMode = windowMode_;
    jobs_.start([this, g, windowMode, exposeAfter] {
        const int result =
            windowMode ? ccd->setWindowX(g.x, g.y, g.w, g.h) : ccd->setGeometry(false);
        if (result != 0) showWarning("setting window geometry failed", result);
        // With exposeAfter set, a new image is taken once the camera has answered, even after a
        // failure.
        if (exposeAfter) action_button(ui_->but_image);
    });
}

AppDelegate::WindowGeometry AppDelegate::checkedWindow(WindowGeometry defaults) {
    const QString text = prefs_->edit_window->text();
    // Before the sensor size is known the camera limits the window itself.
    const int sensorW = ccd->wmax() > 0 ? ccd->wmax() : INT32_MAX;
    const int sensorH = ccd->hmax() > 0 ? ccd->hmax() : INT32_MAX;
    QString message;
    const std::optional<InputLimits::Window> window =
        InputLimits::window(text, sensorW, sensorH, &message);
    WindowGeometry g = window ? WindowGeometry{window->x, window->y, window->w, window->h}
                              : parseWindow(text.toStdString(), defaults);
    if (message.isEmpty()) return g;
    // Only for the fallback is the geometry actually used added to the message.
    if (!window)
        message +=
            QStringLiteral("; using origin %1 %2, size %3x%4").arg(g.x).arg(g.y).arg(g.w).arg(g.h);
    // A corrected window is written back in the colon form, e.g. x 10, w 100 gives "11:110".
    if (window)
        prefs_->edit_window->setText(
            QStringLiteral("%1:%2 %3:%4").arg(g.x + 1).arg(g.x + g.w).arg(g.y + 1).arg(g.y + g.h));
    runStatus_->note(message);
    return g;
}

void AppDelegate::updateWhiteBalance(bool exposeAfter) {
    // Monochrome cameras have no white balance, so nothing is read, saved or sent.
    if (!ccd || !ccd->isColor()) return;
    const std::optional<double> redValue =
        limited(InputLimits::kWhiteBalance, prefs_->edit_wbred, "white balance", ccd->wbred());
    if (!redValue) return;
    const std::optional<double> blueValue =
        limited(InputLimits::kWhiteBalance, prefs_->edit_wblue, "white balance", ccd->wblue());
    if (!blueValue) return;
    // Both values are truncated to whole numbers before saving and sending.
    const std::optional<int> red = int(*redValue);
    const std::optional<int> blue = int(*blueValue);
    // These keys are written with sharedSetup, unlike most keys here, which pass false.
    YprefPutInt("kel_whiteBalance_red", *red, sharedSetup);
    YprefPutInt("kel_whiteBalance_blue", *blue, sharedSetup);
    jobs_.start([this, red = *red, blue = *blue, exposeAfter] {
        const int result = ccd->setWhiteBalanceRed(red, blue);
        if (result != 0) showWarning("setting WhiteBalance failed", result);
        if (exposeAfter) action_button(ui_->but_image);
    });
}

// --- menu and preferences ---

void AppDelegate::action_menu(QAction* item) {
    const std::string itemTitle = item->text().toStdString();
    fprintf(stderr, "%s(%s)\n", "-[AppDelegate action_menu:]", itemTitle.c_str());
    char title[kTitleSize];
    YcharsFromString(itemTitle, title, kTitleSize);
    // Items are matched by substring in this order, and the first match wins; Help works even with
    // no camera.
    if (strstr(title, "Help") != nullptr) {
        YopenURL(astrelle::build::kDocUrl);
        return;
    }
    if (!ccd) return;
    if (strstr(title, "Preferences") != nullptr) {
        // The panel is filled from the current state each time it opens, so edits left unapplied
        // are discarded.
        prefs_->chk_autostart->setChecked(YprefGetInt("kel_autostart", 0, false) != 0);
        prefs_->edit_fitspath->setText(fitsPath());
        prefs_->edit_setpoint->setEnabled(ccd->hasCooler());
        prefs_->chk_cooler->setEnabled(ccd->hasCooler());
        prefs_->chk_cooler->setChecked(ccd->cooler());
        prefs_->edit_wbred->setEnabled(ccd->isColor());
        prefs_->edit_wblue->setEnabled(ccd->isColor());
        const int index = prefs_->pop_vbits->findText(QString::number(videoBits_.load()));
        // A bit depth that is not in the menu leaves the menu's selection as it is.
        if (index >= 0) prefs_->pop_vbits->setCurrentIndex(index);
        panel_preferences->show();
        panel_preferences->raise();
        panel_preferences->activateWindow();
    } else if (strstr(title, "Logfile") != nullptr) {
        openFolder(QString::fromStdString(appLogger->logfile()));
    } else if (strstr(title, "DataPath") != nullptr) {
        openFolder(fitsPath());
    } else if (strstr(title, "AppSupport") != nullptr) {
        openFolder(QString::fromUtf8(AppSupportPath()));
    } else if (strstr(title, "Reconnect") != nullptr) {
        reconnectDevices();
    }
}

void AppDelegate::action_pref(QObject* sender) {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate action_pref:]", static_cast<void*>(sender));
    // Window and white-balance controls apply at once and take a new image; all other senders
    // except the Apply button are ignored.
    if (sender == prefs_->chk_window || sender == prefs_->edit_window)
        return updateWindowGeometry(true);
    if (sender == prefs_->edit_wbred || sender == prefs_->edit_wblue)
        return updateWhiteBalance(true);
    const auto* button = qobject_cast<QPushButton*>(sender);
    if (button == nullptr || button->text() != QLatin1String("Apply") || !ccd) return;

    // Apply applies each setting in turn. Offset and gain go through action_edit. The window is
    // last, and its exposure follows all the other settings.
    panel_preferences->hide();
    YprefPutInt("kel_autostart", prefs_->chk_autostart->isChecked() ? 1 : 0, false);
    applyDataFolder();
    if (ccd->hasCooler()) applyCooler();
    // The temperature interval restarts from kTempIntervalAfterApply and then grows again in
    // fireTimer.
    temp_interval = kTempIntervalAfterApply;
    updateWhiteBalance(false);
    videoBits_.store(prefs_->pop_vbits->currentText().toInt());
    action_edit(prefs_->edit_offset);
    action_edit(prefs_->edit_gain);
    // The run number is changed only when the field passes its limits.
    if (const std::optional<double> run =
            limited(InputLimits::kRunNumber, prefs_->edit_run, "run number", runNumber_.load())) {
        runNumber_.store(int(*run));
        updateRunNumber(0);
    }
    updateWindowGeometry(true);
}

void AppDelegate::applyDataFolder() {
    std::string path = prefs_->edit_fitspath->text().toStdString();
    // The folder is created when it is not writable. If the path is empty or still not writable,
    // the home folder is used, and that fallback is what gets saved.
    if (!YisWritableDir(path.c_str())) YmakeDir(path.c_str(), true);
    if (path.empty() || !YisWritableDir(path.c_str())) path = YhomeFolder();
    setFitsPath(QString::fromStdString(path));
    YprefPutString("kel_fitspath", path, false);
}

void AppDelegate::applyCooler() {
    const std::optional<double> setpoint = limited(InputLimits::kSetpoint, prefs_->edit_setpoint,
                                                   "set-point", double(ccd->setpoint()));
    if (!setpoint) return;
    // Saved after rounding to float, so the stored setpoint equals the one sent to the camera.
    YprefPutDouble("kel_setpoint", double(float(*setpoint)), sharedSetup);
    const bool cooler = prefs_->chk_cooler->isChecked();
    // The cooler box is read now and sent with the setpoint in the same call.
    jobs_.start([this, degrees = float(*setpoint), cooler] {
        const int result = ccd->setTemp(degrees, cooler);
        if (result != 0) showWarning("setting setpoint failed", result);
    });
}
