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

#include "app/HostAliases.h"
#include "app/ImageView.h"
#include "devices/Kolvi.h"
#include "devices/Tevra.h"
#include "remote/Orvik.h"
#include "support/GuiThread.h"
#include "support/Logger.h"
#include "support/Notice.h"
#include "support/WorkerPool.h"
#include "support/Ylaunch.h"
#include "support/Ypref.h"
#include "support/Yutil.h"
#include "ui_ConfigWindow.h"
#include "ui_MainWindow.h"
#include "ui_PreferencesPanel.h"

namespace {

// Fixed when the program is built: the camera keys stay in the user's own settings.
constexpr bool sharedSetup = false;

constexpr int kStatusTimerMs = 1000;
constexpr size_t kTimeTextSize = 32;

char* bundleExecutable = nullptr;
char* bundleVersion = nullptr;
char* bundleShortVersion = nullptr;
char* supportPath = nullptr;

std::string utcTime(const char* format) {
    const time_t t = time(nullptr);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[kTimeTextSize];
    strftime(text, sizeof text, format, &parts);
    return text;
}

std::string loginName() {
    if (const char* name = getlogin()) return name;
    if (const char* name = getenv("USER")) return name;
    return "unknown";
}

template <typename T>
T* control(QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

}  // namespace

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
    loadWindows();
    connectControls();
}

AppDelegate::~AppDelegate() {
    delete window;  // also deletes the preferences panel, its child
    delete configWindow;
}

void AppDelegate::loadWindows() {
    configWindow = new QDialog;
    Ui::ConfigWindow().setupUi(configWindow);
    window = new QMainWindow;
    Ui::MainWindow().setupUi(window);
    panel_preferences = new QDialog(window);
    Ui::PreferencesPanel().setupUi(panel_preferences);

    edit_orvikhost = control<QLineEdit>(configWindow, "edit_orvikhost");
    but_startup = control<QPushButton>(configWindow, "but_startup");

    but_image = control<QPushButton>(window, "but_image");
    but_video = control<QPushButton>(window, "but_video");
    pop_binning = control<QComboBox>(window, "pop_binning");
    pop_filter = control<QComboBox>(window, "pop_filter");
    edit_fps = control<QLineEdit>(window, "edit_fps");
    edit_scale = control<QLineEdit>(window, "edit_scale");
    edit_temp = control<QLineEdit>(window, "edit_temp");
    edit_cool = control<QLineEdit>(window, "edit_cool");
    edit_exptime = control<QLineEdit>(window, "edit_exptime");
    edit_loop = control<QLineEdit>(window, "edit_loop");
    edit_object = control<QLineEdit>(window, "edit_object");
    edit_comment = control<QLineEdit>(window, "edit_comment");
    view_image = control<ImageView>(window, "view_image");
    chk_reticle = control<QCheckBox>(window, "chk_reticle");
    chk_loop = control<QCheckBox>(window, "chk_loop");
    chk_fits = control<QCheckBox>(window, "chk_fits");
    chk_flipx = control<QCheckBox>(window, "chk_flipx");
    chk_flipy = control<QCheckBox>(window, "chk_flipy");
    but_calibrate = control<QPushButton>(window, "but_calibrate");

    edit_fitspath = control<QLineEdit>(panel_preferences, "edit_fitspath");
    edit_setpoint = control<QLineEdit>(panel_preferences, "edit_setpoint");
    edit_window = control<QLineEdit>(panel_preferences, "edit_window");
    edit_offset = control<QLineEdit>(panel_preferences, "edit_offset");
    edit_gain = control<QLineEdit>(panel_preferences, "edit_gain");
    edit_run = control<QLineEdit>(panel_preferences, "edit_run");
    edit_wbred = control<QLineEdit>(panel_preferences, "edit_wbred");
    edit_wblue = control<QLineEdit>(panel_preferences, "edit_wblue");
    chk_cooler = control<QCheckBox>(panel_preferences, "chk_cooler");
    chk_window = control<QCheckBox>(panel_preferences, "chk_window");
    chk_autostart = control<QCheckBox>(panel_preferences, "chk_autostart");
    pop_vbits = control<QComboBox>(panel_preferences, "pop_vbits");
    but_apply = control<QPushButton>(panel_preferences, "but_apply");
}

// A text field sends its action when the user has changed it and presses Return or
// leaves it, as a desktop text field does; leaving an unchanged field sends nothing.
template <typename Handler>
static void onEdited(QLineEdit* field, Handler handler) {
    QObject::connect(field, &QLineEdit::editingFinished, field, [field, handler] {
        if (!field->isModified()) return;
        field->setModified(false);
        handler(field);
    });
}

void AppDelegate::connectControls() {
    connect(but_startup, &QPushButton::clicked, this, [this] { action_startup(but_startup); });
    connect(edit_orvikhost, &QLineEdit::returnPressed, but_startup, &QPushButton::click);

    for (QPushButton* button : {but_image, but_video})
        connect(button, &QPushButton::clicked, this, [this, button] { action_button(button); });
    connect(pop_binning, qOverload<int>(&QComboBox::activated), this,
            [this] { action_binning(pop_binning); });
    connect(pop_filter, qOverload<int>(&QComboBox::activated), this,
            [this] { action_filter(pop_filter); });
    connect(but_calibrate, &QPushButton::clicked, this, [this] { action_filter(but_calibrate); });
    for (QCheckBox* box : {chk_reticle, chk_fits, chk_flipx, chk_flipy})
        connect(box, &QCheckBox::clicked, this, [this, box] { action_check(box); });
    for (QLineEdit* field : {edit_exptime, edit_gain, edit_offset})
        onEdited(field, [this](QLineEdit* f) { action_edit(f); });
    for (QLineEdit* field : {edit_window, edit_wbred, edit_wblue})
        onEdited(field, [this](QLineEdit* f) { action_pref(f); });
    connect(chk_window, &QCheckBox::clicked, this, [this] { action_pref(chk_window); });
    connect(but_apply, &QPushButton::clicked, this, [this] { action_pref(but_apply); });

    for (QAction* item : window->findChildren<QAction*>()) {
        if (item->objectName() == QLatin1String("menu_quit"))
            connect(item, &QAction::triggered, this, [this] { terminate(); });
        else if (item->objectName().startsWith(QLatin1String("menu_")))
            connect(item, &QAction::triggered, this, [this, item] { action_menu(item); });
    }
    // Quitting is ours to decide (the hand-shake below), not Qt's.
    qApp->setQuitOnLastWindowClosed(false);
    connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] {
        if (applicationShouldTerminateAfterLastWindowClosed()) terminate();
    });
}

void AppDelegate::applicationDidFinishLaunching() {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate applicationDidFinishLaunching:]",
            static_cast<void*>(this));
    YbundleInfo(&bundleExecutable, &bundleVersion, &bundleShortVersion);
    if (!YcheckAppNap()) {
        printf("Warning: AppNap enabled\rPlease restart the GUI");
        fflush(stdout);
    }
    YsupportFolder(&supportPath, sharedSetup);

    appLogger = std::make_unique<Logger>(nullptr, true, nullptr);
    appLogger->setMode(1);
    char line[256];
    snprintf(line, sizeof line, "user= %s , sharedSetup= %d , UT= %s", loginName().c_str(),
             sharedSetup ? 1 : 0, utcTime("%H:%M:%S").c_str());
    appLogger->append(line);
    appLogger->setAutoChange(true);

    restoreSettings();
    configWindow->show();

    if (YprefGetInt("kel_autostart", 0, false) != 0) action_startup(nullptr);
    if (!quitting_) {
        but_startup->setDefault(true);
        but_startup->setFocus();
    }
}

void AppDelegate::restoreSettings() {
    flipX_ = YprefGetInt("kel_flipX", 0, false);
    chk_flipx->setChecked(flipX_ != 0);
    flipY_ = YprefGetInt("kel_flipY", 0, false);
    chk_flipy->setChecked(flipY_ != 0);

    runNumber_ = YprefGetInt("kel_fileNumber", 1, false);
    edit_run->setText(QString::number(runNumber_));
    edit_window->setText(QString::fromStdString(YprefGetString("kel_window", "", false)));
    windowMode_ = YprefGetInt("kel_useWindow", 0, false) != 0;
    chk_window->setChecked(windowMode_);

    const std::string home = YhomeFolder();
    std::string path = YprefGetString("kel_fitspath", home, false);
    if (!YisWritableDir(path.c_str())) path = home;  // this run only; the setting stays
    setFitsPath(QString::fromStdString(path));

    edit_orvikhost->setText(QString::fromStdString(YprefGetString("kel_orvikhost", "", false)));
    videoBits_ = pop_vbits->currentText().toInt();
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate applicationShouldTerminateAfterLastWindowClosed:]",
            static_cast<void*>(qApp));
    return true;
}

int AppDelegate::applicationShouldTerminate() {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate applicationShouldTerminate:]",
            static_cast<void*>(qApp));
    if (!running_.load()) return kTerminateNow;
    stop_.store(true);
    WorkerPool::start([this] {
        while (running_.load()) Ysleep(kQuitPollMs);
        GuiThread::post([this] { finishQuit(); });
    });
    return kTerminateLater;
}

void AppDelegate::applicationWillTerminate() {
    fprintf(stderr, "%s(%p)\n", "-[AppDelegate applicationWillTerminate:]",
            static_cast<void*>(qApp));
    if (ccd) ccd->close();
    if (orvikServer) orvikServer->close();
}

void AppDelegate::terminate() {
    if (quitting_) return;  // a second request while the first is deferred changes nothing
    quitting_ = true;
    if (applicationShouldTerminate() == kTerminateNow) finishQuit();
}

void AppDelegate::finishQuit() {
    if (statusTimer_) statusTimer_->stop();
    applicationWillTerminate();
    if (quitHandler_) quitHandler_();
}

// --- device start-up ---

void AppDelegate::fatalStartup(const char* message) {
    YshowNotice("Astrelle", message, 2, 0);
    YprefPutInt("kel_autostart", 0, false);
    terminate();
}

void AppDelegate::action_startup(QObject* /*sender*/) {
    window->show();
    window->raise();

    const std::string host = edit_orvikhost->text().toStdString();
    YprefPutString("kel_orvikhost", host, false);
    if (!host.empty()) {
        const std::string address = HostAliases::resolve(host);
        orvikServer = std::make_shared<Orvik>(address.c_str(), serverPort_, true);
        if (orvikServer->open() != 0) {
            fatalStartup("failed to connect to orvik-server");
            return;
        }
    }

    const std::vector<KolviDescription> cameras = Kolvi::scan(orvikServer.get());
    if (cameras.empty()) {
        fatalStartup("no device found");
        return;
    }
    for (const KolviDescription& camera : cameras) {
        printf("%s %d %d %d %d\n", camera.name.c_str(), int(camera.maxWidth), int(camera.maxHeight),
               int(camera.isCoolerCam), int(camera.isColorCam));
    }
    fflush(stdout);

    ccd = std::make_unique<Kolvi>(orvikServer);
    ccd->setSetpoint(float(YprefGetDouble("kel_setpoint", kDefaultSetpoint, sharedSetup)));
    edit_setpoint->setText(QString::number(double(ccd->setpoint())));
    ccd->setWbred(YprefGetInt("kel_whiteBalance_red", kDefaultWbRed, sharedSetup));
    edit_wbred->setText(QString::number(ccd->wbred()));
    ccd->setWblue(YprefGetInt("kel_whiteBalance_blue", kDefaultWbBlue, sharedSetup));
    edit_wblue->setText(QString::number(ccd->wblue()));

    setupFilterWheel();

    edit_exptime->setText(QString::number(double(kStartExposure)));
    action_edit(edit_exptime);
    edit_gain->setText(QString::number(YprefGetInt("kel_gain", 0, false)));
    action_edit(edit_gain);
    edit_offset->setText(QString::number(YprefGetInt("kel_offset", kDefaultOffset, false)));
    action_edit(edit_offset);
    action_binning(pop_binning);
    updateWindowGeometry(true);

    statusTimer_ = new QTimer(this);
    statusTimer_->setInterval(kStatusTimerMs);
    connect(statusTimer_, &QTimer::timeout, this, [this] { fireTimer(statusTimer_); });
    statusTimer_->start();

    configWindow->hide();
}

void AppDelegate::setupFilterWheel() {
    const std::vector<Tevra::Description> wheels = Tevra::scan(orvikServer.get());
    pop_filter->clear();
    if (wheels.empty()) {
        pop_filter->setEnabled(false);
        but_calibrate->setEnabled(false);
        return;
    }
    filterWheel = std::make_unique<Tevra>(orvikServer);
    if (filterWheel->setup(wheels.front().ID) != 0) return;
    readFilterNames();
    fillFilterMenu();
}

void AppDelegate::readFilterNames() {
    const std::string path = std::string(supportPath ? supportPath : "") + "/filters.xml";
    filterNames = YreadPlist(path);
    if (filterNames) return;
    if (const char* resource = YresourcePath("filters", "xml")) {
        YcopyFile(resource, path.c_str());
        filterNames = YreadPlist(path);
    }
}

std::string AppDelegate::filterName(int slot) const {
    if (filterNames && slot >= 0 && size_t(slot) < filterNames->size())
        return (*filterNames)[size_t(slot)];
    if (slot < 0) return "unknown";  // the wheel was moving when it was read
    // filters.xml names fewer filters than the wheel has slots (or none could be read).
    return "Slot " + std::to_string(slot + 1);
}

void AppDelegate::fillFilterMenu() {
    for (int i = 0; i < filterWheel->numPos(); ++i)
        pop_filter->addItem(QString::fromStdString(filterName(i)));
    pop_filter->setCurrentIndex(filterWheel->curPos());
}

time_t AppDelegate::now() const {
    return clock_ ? clock_() : time(nullptr);
}
