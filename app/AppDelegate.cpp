// Launch, quit hand-shake and device start-up of the controller.
#include "app/AppDelegate.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/DisplayPanel.h"
#include "app/FileControls.h"
#include "app/HostAliases.h"
#include "app/ImageView.h"
#include "app/RunControls.h"
#include "app/RunNumber.h"
#include "devices/Kolvi.h"
#include "devices/Tevra.h"
#include "remote/Orvik.h"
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

// The status timer created in action_startup fires fireTimer once a second.
constexpr int kStatusTimerMs = 1000;
// Buffer for the strftime text; the only format used here, "%H:%M:%S", needs 8 characters plus the
// terminator.
constexpr size_t kTimeTextSize = 32;

// These four launch strings stay null until applicationDidFinishLaunching fills them, so the
// accessors below return null before then.
char* bundleExecutable = nullptr;
char* bundleVersion = nullptr;
char* bundleShortVersion = nullptr;
char* supportPath = nullptr;

// The launch's strings live for the whole run. A second launch in one process (the tests
// launch a controller more than once) gets new ones; the earlier stay valid and owned here.
void keepLaunchValue(char*& slot, char* fresh) {
    // Each replaced value is kept here with free as its deleter, so it is released only when the
    // program's statics are destroyed; a pointer handed out by an accessor stays valid until then.
    static std::vector<std::unique_ptr<char, decltype(&free)>> earlier;
    // On the first launch the slot is still null and nothing is kept.
    if (slot != nullptr) earlier.emplace_back(slot, &free);
    slot = fresh;
}

// Current time in UTC, formatted with the caller's strftime format; gmtime_r fills a local struct
// instead of a shared one.
std::string utcTime(const char* format) {
    const time_t t = time(nullptr);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[kTimeTextSize];
    strftime(text, sizeof text, format, &parts);
    return text;
}

// getlogin can return null, for instance with no controlling terminal; USER is tried next, then
// the fixed text "unknown".
std::string loginName() {
    if (const char* name = getlogin()) return name;
    if (const char* name = getenv("USER")) return name;
    return "unknown";
}

}  // namespace

// Null until the launch has run.
const char* AppBundleVersion() {
    return bundleVersion;
}
const char* AppBundleShortVersion() {
    return bundleShortVersion;
}
const char* AppSupportPath() {
    return supportPath;
}

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
    // Queued, so that a quit asked for during the launch (before the loop runs) still ends it.
    quitHandler_ = [] {
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    };
    // loadWindows must come first: connectControls and the setup calls after it dereference
    // config_, ui_ and prefs_, which it creates.
    loadWindows();
    connectControls();
    setupRunDisplay();
    setupPreferencesPanel();
    setupKeyboard();
}

AppDelegate::~AppDelegate() {
    // The timer is stopped first so that no tick starts new work while the jobs are being closed
    // and waited for.
    if (statusTimer_) statusTimer_->stop();
    stopBackgroundJobs();
    jobs_.wait();   // before the devices and windows go
    delete window;  // also deletes the preferences panel, its child
    delete configWindow;
}

void AppDelegate::loadWindows() {
    // The config window has no parent, so the destructor deletes it itself.
    configWindow = new QDialog;
    config_ = std::make_unique<Ui::ConfigWindow>();
    config_->setupUi(configWindow);
    window = new QMainWindow;
    ui_ = std::make_unique<Ui::MainWindow>();
    ui_->setupUi(window);
    // Parented to the main window, so deleting window also deletes this panel.
    panel_preferences = new QDialog(window);
    prefs_ = std::make_unique<Ui::PreferencesPanel>();
    prefs_->setupUi(panel_preferences);
    loadDisplayPanel();
    fileControls_ = new FileControls(window, *ui_, *prefs_, this);
}

void AppDelegate::loadDisplayPanel() {
    // insertWidget puts the panel in the side layout right after box_display, and the layout takes
    // it into the window.
    display_ = new DisplayPanel(ui_->view_image, window->statusBar());
    ui_->layout_side->insertWidget(ui_->layout_side->indexOf(ui_->box_display) + 1, display_);
    // The panel asks through this callback whether a run is in progress; it reads the atomic
    // running_.
    display_->setBusy([this] { return running_.load(); });
    connect(display_, &DisplayPanel::restretched, this,
            [this](const QImage& image, StretchCuts cuts) {
                scale_min = cuts.min;
                scale_max = cuts.max;
                ui_->view_image->setImage(image);
                ui_->edit_scale->setText(QString::asprintf("%d %d", scale_min, scale_max));
            });
}

// A text field sends its action when the user has changed it and presses Return or
// leaves it, as a desktop text field does; leaving an unchanged field sends nothing.
template <typename Handler>
static void onEdited(QLineEdit* field, Handler handler) {
    // Clearing the modified flag makes each change send one action: typing 2 and pressing Return
    // sends it, and tabbing away afterwards sends nothing.
    QObject::connect(field, &QLineEdit::editingFinished, field, [field, handler] {
        if (!field->isModified()) return;
        field->setModified(false);
        handler(field);
    });
}

void AppDelegate::connectControls() {
    // Return in the host field clicks the start-up button, so both paths reach action_startup.
    connect(config_->but_startup, &QPushButton::clicked, this,
            [this] { action_startup(config_->but_startup); });
    connect(config_->edit_orvikhost, &QLineEdit::returnPressed, config_->but_startup,
            &QPushButton::click);

    // Both buttons share one handler; action_button tells video from exposure by the button's
    // text.
    for (QPushButton* button : {ui_->but_image, ui_->but_video})
        connect(button, &QPushButton::clicked, this, [this, button] { action_button(button); });
    connect(ui_->pop_binning, qOverload<int>(&QComboBox::activated), this,
            [this] { action_binning(ui_->pop_binning); });
    connect(ui_->pop_filter, qOverload<int>(&QComboBox::activated), this,
            [this] { action_filter(ui_->pop_filter); });
    // The calibrate button goes to action_filter with itself as the sender, the way the filter
    // menu does.
    connect(ui_->but_calibrate, &QPushButton::clicked, this,
            [this] { action_filter(ui_->but_calibrate); });
    for (QCheckBox* box : {ui_->chk_reticle, ui_->chk_fits, ui_->chk_flipx, ui_->chk_flipy})
        connect(box, &QCheckBox::clicked, this, [this, box] { action_check(box); });
    for (QLineEdit* field : {ui_->edit_exptime, prefs_->edit_gain, prefs_->edit_offset})
        onEdited(field, [this](QLineEdit* f) { action_edit(f); });
    for (QLineEdit* field : {prefs_->edit_window, prefs_->edit_wbred, prefs_->edit_wblue})
        onEdited(field, [this](QLineEdit* f) { action_pref(f); });
    connect(prefs_->chk_window, &QCheckBox::clicked, this,
            [this] { action_pref(prefs_->chk_window); });
    connect(prefs_->but_apply, &QPushButton::clicked, this,
            [this] { action_pref(prefs_->but_apply); });

    // Only actions named menu_… are connected: menu_quit goes to terminate, the others to
    // action_menu, and any other action is left unconnected.
    for (QAction* item : window->findChildren<QAction*>()) {
        if (item->objectName() == QLatin1String("menu_quit"))
            connect(item, &QAction::triggered, this, [this] { terminate(); });
        else if (item->objectName().startsWith(QLatin1String("menu_")))
            connect(item, &QAction::triggered, this, [this, item] { action_menu(item); });
    }
    // Quitting is ours to decide (the hand-shake below), not Qt's.
    qApp->setQuitOnLastWindowClosed(false);
    // Since Qt no longer quits by itself, closing the last window goes through the same hand-shake
    // as the Quit menu.
    connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] {
        if (applicationShouldTerminateAfterLastWindowClosed()) terminate();
    });
}

void AppDelegate::applicationDidFinishLaunching() {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate applicationDidFinishLaunching:]",
            static_cast<void*>(this));
    char* executable = nullptr;
    char* version = nullptr;
    char* shortVersion = nullptr;
    // YbundleInfo fills the three pointers, and keepLaunchValue takes them over.
    YbundleInfo(&executable, &version, &shortVersion);
    keepLaunchValue(bundleExecutable, executable);
    keepLaunchValue(bundleVersion, version);
    keepLaunchValue(bundleShortVersion, shortVersion);
    // When YcheckAppNap reports false, only a warning is printed and launch goes on.
    if (!YcheckAppNap()) {
        printf("Warning: AppNap enabled\rPlease restart the GUI");
        fflush(stdout);
    }
    keepLaunchValue(supportPath, YsupportFolder(nullptr, sharedSetup));

    // The logger must exist before restoreSettings and checkSettingsFile, whose warnings go
    // through tellUser to appLogger.
    appLogger = std::make_unique<Logger>(nullptr, true, nullptr);
    appLogger->setMode(1);
    char line[256];
    // snprintf cuts the line at 255 characters.
    snprintf(line, sizeof line, "user= %s , sharedSetup= %d , UT= %s", loginName().c_str(),
             sharedSetup ? 1 : 0, utcTime("%H:%M:%S").c_str());
    appLogger->append(line);
    appLogger->setAutoChange(true);

    restoreSettings();
    checkSettingsFile();
    configWindow->show();

    // An autostart can fail and call terminate, which sets quitting_; the start-up button is then
    // not made the default.
    if (YprefGetInt("kel_autostart", 0, false) != 0) action_startup(nullptr);
    if (!quitting_) {
        config_->but_startup->setDefault(true);
        config_->but_startup->setFocus();
    }
}

void AppDelegate::restoreSettings() {
    // The flips are stored as integers; any nonzero value checks the box.
    flipX_ = YprefGetInt("kel_flipX", 0, false);
    ui_->chk_flipx->setChecked(flipX_ != 0);
    flipY_ = YprefGetInt("kel_flipY", 0, false);
    ui_->chk_flipy->setChecked(flipY_ != 0);

    // The run number is kept as a string setting; "1" is the default when none is stored.
    runNumber_ = RunNumber::fromSetting(YprefGetString("kel_fileNumber", "1", false));
    prefs_->edit_run->setText(QString::number(runNumber_));
    prefs_->edit_window->setText(QString::fromStdString(YprefGetString("kel_window", "", false)));
    windowMode_ = YprefGetInt("kel_useWindow", 0, false) != 0;
    prefs_->chk_window->setChecked(windowMode_);

    const std::string home = YhomeFolder();
    std::string path = YprefGetString("kel_fitspath", home, false);
    // The unwritable folder is replaced by the home folder only in fitsPath_, not in the setting.
    if (!YisWritableDir(path.c_str())) {
        // This run only; the setting stays for when the folder is back.
        tellUser("the data folder " + path + " cannot be written: files go to " + home);
        path = home;
    }
    setFitsPath(QString::fromStdString(path));

    config_->edit_orvikhost->setText(
        QString::fromStdString(YprefGetString("kel_orvikhost", "", false)));
    // The video depth is the number shown in the menu, e.g. the item "8" gives 8.
    videoBits_ = prefs_->pop_vbits->currentText().toInt();
}

void AppDelegate::checkSettingsFile() {
    const std::string path = YprefPersonalPath();
    std::error_code error;
    // With an error_code, is_directory does not throw; when the path cannot be checked it returns
    // false and nothing is said.
    if (std::filesystem::is_directory(path, error))
        tellUser("the settings cannot be saved: " + path + " is a folder");
}

void AppDelegate::tellUser(const std::string& text) {
    appLogger->message(text.c_str(), 1, kWarningSeconds, true);
}

// Always true, so closing the last window always starts a quit.
bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate applicationShouldTerminateAfterLastWindowClosed:]",
            static_cast<void*>(qApp));
    return true;
}

int AppDelegate::applicationShouldTerminate() {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate applicationShouldTerminate:]",
            static_cast<void*>(qApp));
    // Only a single exposure is stopped here; a video ends through stop_, which stopBackgroundJobs
    // sets.
    if (running_.load() && exposing_.load()) stopExposure();
    stopBackgroundJobs();
    // With no run and no active job the quit can go on at once; otherwise jobs_ gets a check of
    // running_, the 350 ms poll interval and finishQuit to run later.
    if (!running_.load() && jobs_.active() == 0) return kTerminateNow;
    jobs_.whenIdle([this] { return running_.load(); }, kQuitPollMs, [this] { finishQuit(); });
    return kTerminateLater;
}

void AppDelegate::stopBackgroundJobs() {
    // No new background work from here on; a video ends at its next turn, a wheel stops
    // waiting for its move or calibration.
    jobs_.close();
    // The video loop checks stop_ after each turn.
    stop_.store(true);
    if (filterWheel) filterWheel->giveUp();
}

void AppDelegate::applicationWillTerminate() {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate applicationWillTerminate:]",
            static_cast<void*>(qApp));
    // Either device may be null when start-up never ran or failed early.
    if (ccd) ccd->close();
    if (orvikServer) orvikServer->close();
}

void AppDelegate::terminate() {
    if (quitting_) return;  // a second request while the first is deferred changes nothing
    quitting_ = true;
    // On kTerminateLater, finishQuit is run later by jobs_.whenIdle instead.
    if (applicationShouldTerminate() == kTerminateNow) finishQuit();
}

void AppDelegate::finishQuit() {
    // Stopping the timer first means no tick reaches devices that applicationWillTerminate is
    // closing.
    if (statusTimer_) statusTimer_->stop();
    applicationWillTerminate();
    if (quitHandler_) quitHandler_();
}

// --- device start-up ---

void AppDelegate::fatalStartup(const char* message) {
    YshowNotice("Astrelle", message, 2, 0);
    // Autostart is switched off so that the next launch does not repeat a failing start-up on its
    // own.
    YprefPutInt("kel_autostart", 0, false);
    terminate();
}

void AppDelegate::action_startup(QObject* /*sender*/) {
    window->show();
    window->raise();
    window->activateWindow();  // the keys go on to the main window

    const std::string host = config_->edit_orvikhost->text().toStdString();
    // The host is stored even when empty; an empty host means no server object, and the scans
    // below get a null server.
    YprefPutString("kel_orvikhost", host, false);
    if (!host.empty()) {
        const std::string address = HostAliases::resolve(host);
        // serverPort_ is kOrvikPort unless a test set another port.
        orvikServer = std::make_shared<Orvik>(address.c_str(), serverPort_, true);
        // A nonzero return from open means no link, and start-up ends there.
        if (orvikServer->open() != 0) {
            fatalStartup("failed to connect to orvik-server");
            return;
        }
    }

    // Kolvi::scan gets a null server when no host was given.
    const std::vector<KolviDescription> cameras = Kolvi::scan(orvikServer.get());
    if (cameras.empty()) {
        fatalStartup("no device found");
        return;
    }
    // Each camera found is printed: name, maximum width and height, then the cooler and colour
    // flags as 0 or 1.
    for (const KolviDescription& camera : cameras) {
        printf("%s %d %d %d %d\n", camera.name.c_str(), int(camera.maxWidth), int(camera.maxHeight),
               int(camera.isCoolerCam), int(camera.isColorCam));
    }
    fflush(stdout);

    ccd = std::make_unique<Kolvi>(orvikServer);
    // The model name is that of the first camera the scan listed.
    cameraModel_ = cameras.front().name;
    // The lambdas read the current state each time they are called, so a later change of data
    // folder or camera is seen.
    fileControls_->setRecordingContext({[this] { return fitsPath(); },
                                        [this] { return cameraModel_; },
                                        [this] { return ccd && ccd->isColor(); }, appLogger.get()});
    // The fields show the values read back from the camera, not the stored settings, so they show
    // whatever the camera keeps.
    ccd->setSetpoint(float(YprefGetDouble("kel_setpoint", kDefaultSetpoint, sharedSetup)));
    prefs_->edit_setpoint->setText(QString::number(double(ccd->setpoint())));
    ccd->setWbred(YprefGetInt("kel_whiteBalance_red", kDefaultWbRed, sharedSetup));
    prefs_->edit_wbred->setText(QString::number(ccd->wbred()));
    ccd->setWblue(YprefGetInt("kel_whiteBalance_blue", kDefaultWbBlue, sharedSetup));
    prefs_->edit_wblue->setText(QString::number(ccd->wblue()));

    setupFilterWheel();

    // Each value is written into its field and then applied through action_edit, as if the user
    // had typed it.
    ui_->edit_exptime->setText(QString::number(double(kStartExposure)));
    action_edit(ui_->edit_exptime);
    prefs_->edit_gain->setText(QString::number(YprefGetInt("kel_gain", 0, false)));
    action_edit(prefs_->edit_gain);
    prefs_->edit_offset->setText(QString::number(YprefGetInt("kel_offset", kDefaultOffset, false)));
    action_edit(prefs_->edit_offset);
    action_binning(ui_->pop_binning);
    updateWindowGeometry(true);

    // The timer exists only after a successful start-up, which is why the destructor and
    // finishQuit check it for null.
    statusTimer_ = new QTimer(this);
    statusTimer_->setInterval(kStatusTimerMs);
    connect(statusTimer_, &QTimer::timeout, this, [this] { fireTimer(statusTimer_); });
    statusTimer_->start();

    // The config window is hidden only here; a failed start-up returns earlier and leaves it
    // shown.
    configWindow->hide();
}

void AppDelegate::setupFilterWheel() {
    const std::vector<Tevra::Description> wheels = Tevra::scan(orvikServer.get());
    // Cleared first, so that a repeated setup does not keep the earlier wheel's entries.
    ui_->pop_filter->clear();
    if (wheels.empty()) {
        ui_->pop_filter->setEnabled(false);
        ui_->but_calibrate->setEnabled(false);
        return;
    }
    filterWheel = std::make_unique<Tevra>(orvikServer);
    // When setup fails, filterWheel is kept but the menu stays empty.
    if (filterWheel->setup(wheels.front().ID) != 0) return;
    readFilterNames();
    fillFilterMenu();
}

void AppDelegate::readFilterNames() {
    const std::string path = std::string(supportPath ? supportPath : "") + "/filters.xml";
    filterNames = YreadPlist(path);
    // A filters.xml that reads is used as is; otherwise the bundled copy is put there and read
    // again, and if both fail filterNames stays empty and filterName gives placeholders.
    if (filterNames) return;
    if (const char* resource = YresourcePath("filters", "xml")) {
        YcopyFile(resource, path.c_str());
        filterNames = YreadPlist(path);
    }
}

// With names {"L","R"}, slot 1 gives "R", slot 3 gives "Slot 4" and slot -1 gives "unknown".
std::string AppDelegate::filterName(int slot) const {
    if (filterNames && slot >= 0 && size_t(slot) < filterNames->size())
        return (*filterNames)[size_t(slot)];
    if (slot < 0) return "unknown";  // the wheel was moving when it was read
    // filters.xml names fewer filters than the wheel has slots (or none could be read).
    return "Slot " + std::to_string(slot + 1);
}

void AppDelegate::fillFilterMenu() {
    // One menu item for each wheel position, in slot order, so the item index is the slot number.
    for (int i = 0; i < filterWheel->numPos(); ++i)
        ui_->pop_filter->addItem(QString::fromStdString(filterName(i)));
    ui_->pop_filter->setCurrentIndex(filterWheel->curPos());
}

time_t AppDelegate::now() const {
    // A test clock set with setClockForTests takes the place of the system time.
    return clock_ ? clock_() : time(nullptr);
}
