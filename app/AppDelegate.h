#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/InputLimits.h"
#include "remote/OrvikProtocol.h"
#include "support/JobOwner.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QTimer;
class QWidget;
class DisplayPanel;
struct Frame;
class FileControls;
class ImageView;
class RunControls;
class RunStatus;
class TemperatureGraph;
class Kolvi;
class Logger;
class Orvik;
class Tevra;
struct Observation;
namespace Ui {
class ConfigWindow;
class MainWindow;
class PreferencesPanel;
}  // namespace Ui

// Fixed when the program is built: the camera keys stay in the user's own settings.
inline constexpr bool sharedSetup = false;

// Program-wide values set once at launch.
const char* AppBundleVersion();       // the build string, or null
const char* AppBundleShortVersion();  // the version string, or null
const char* AppSupportPath();         // the support folder (holds filters.xml)

// The application's one controller: it owns the three windows and the device objects,
// runs the launch and the quit hand-shake, device start-up, the acquisition loops, the
// display, the file output, the status timer and every control action.
class AppDelegate : public QObject {
    Q_OBJECT
  public:
    enum TerminateReply { kTerminateNow = 1, kTerminateLater = 2 };

    static constexpr int kOrvikPort = orvik::kDefaultPort;
    static constexpr int kQuitPollMs = 350;
    static constexpr int kRunNumberMax = 9999;
    static constexpr float kStartExposure = 0.125F;
    static constexpr double kDefaultSetpoint = -5.0;
    static constexpr int kDefaultWbRed = 52;
    static constexpr int kDefaultWbBlue = 95;
    static constexpr int kDefaultOffset = 10;
    static constexpr int kTempIntervalMax = 60;
    static constexpr int kTempIntervalAfterApply = 2;
    static constexpr int kFailedOpenNoticeSeconds = 60;
    static constexpr int kWarningSeconds = 30;
    // While idle, a lost server link is tried again this often (and its loss noticed).
    static constexpr int kLinkCheckSeconds = 2;

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // --- launch and shutdown ---
    void applicationDidFinishLaunching();
    bool applicationShouldTerminateAfterLastWindowClosed();
    int applicationShouldTerminate();
    void applicationWillTerminate();
    // The one way to quit: menu, last window closed, SIGINT/SIGTERM, failed start-up.
    void terminate();
    // What finally ends the program (the application loop's quit); tests replace it.
    void setQuitHandler(std::function<void()> handler) { quitHandler_ = std::move(handler); }
    bool quitting() const { return quitting_; }
    // Background jobs (device work, polls, acquisition runs) not yet ended.
    size_t backgroundJobs() const { return jobs_.active(); }

    bool running() const { return running_.load(); }
    void setRunning(bool on) { running_.store(on); }
    bool stop() const { return stop_.load(); }
    void setStop(bool on) { stop_.store(on); }
    std::optional<std::chrono::system_clock::time_point> lastImage() const;
    void setLastImage(std::optional<std::chrono::system_clock::time_point> date);
    QString fitsPath() const;
    void setFitsPath(const QString& path);

    // --- device start-up ---
    void action_startup(QObject* sender);

    // --- acquisition ---
    void action_button(QObject* sender);
    // wide 0: 8 bits; else 16 bits, or 24 for a colour camera unless `rawColour` asks for
    // its raw 16-bit mosaic (single exposures, which are saved as such).
    int openCCD(int wide, bool rawColour = false);
    void run_image(void* arg);
    void run_video(void* arg);
    void showWarning(const char* text, int code);
    // The frame as the screen takes it: a raw colour mosaic made colour pixels.
    Frame forDisplay(const Frame& frame);

    // --- display ---
    void scale8(uint8_t* bytes, unsigned n);
    void scale16(uint16_t* samples, unsigned n);
    QImage update(const void* data, int w, int h, int b);
    QImage flip_x(const QImage& image);
    QImage flip_y(const QImage& image);

    // --- file output ---
    // `advance`: move the run number on (not when another file of the frame follows).
    void writeFitsFile(const Frame& frame, bool advance = true);
    void updateRunNumber(int step);
    void saveJpeg(const QImage& bitmap);
    // Logs a file that could not be saved and shows it in a notice.
    void reportFileFailure(const std::string& text);

    // --- status timer ---
    void fireTimer(QTimer* timer);

    // --- controls ---
    void action_edit(QObject* field);
    void action_binning(QObject* menu);
    void action_check(QObject* box);
    void action_filter(QObject* sender);
    void updateWindowGeometry(bool exposeAfter);
    void updateWhiteBalance(bool exposeAfter);

    // --- menu and preferences ---
    void action_menu(QAction* item);
    void action_pref(QObject* sender);

    // --- devices that go away and come back ---
    // The "Reconnect devices" menu item: the server link, the camera and the filter wheel
    // are looked for again on a background job (not while a run takes data).
    void reconnectDevices();

    // The name shown for wheel position `slot` (filters.xml, or a placeholder).
    std::string filterName(int slot) const;

    // Window text of the sub-window field, in unbinned pixels.
    struct WindowGeometry {
        int x, y, w, h;
    };
    static WindowGeometry parseWindow(const std::string& text, WindowGeometry defaults);

    // Seconds since 1970 for the temperature schedule; tests replace the clock.
    void setClockForTests(std::function<time_t()> clock) { clock_ = std::move(clock); }
    int64_t tempInterval() const { return temp_interval; }
    // Asks the user for a folder (parent window, folder to start in); empty when cancelled.
    // A modal file dialog by default; tests put their own answer in its place.
    using FolderChooser = std::function<QString(QWidget* parent, const QString& start)>;
    void setFolderChooser(FolderChooser chooser) { folderChooser_ = std::move(chooser); }
    // The device server's port is fixed; tests run their own server on a free one.
    static void setServerPortForTests(int port) { serverPort_ = port; }

    // The windows and device objects, for the program entry and for tests.
    QDialog* configWindowWidget() const { return configWindow; }
    QMainWindow* mainWindow() const { return window; }
    QDialog* preferencesPanel() const { return panel_preferences; }
    Kolvi* camera() const { return ccd.get(); }
    Tevra* wheel() const { return filterWheel.get(); }
    Orvik* server() const { return orvikServer.get(); }
    Logger* logger() const { return appLogger.get(); }
    QTimer* statusTimer() const { return statusTimer_; }
    int runNumber() const { return runNumber_; }
    int videoBits() const { return videoBits_; }
    bool writeFits() const { return writeFits_; }
    uint16_t scaleMin() const { return scale_min; }
    // Frames put on screen since launch (exposures and video).
    uint64_t framesShown() const { return framesShown_.load(); }
    uint16_t scaleMax() const { return scale_max; }
    RunStatus* runStatus() const { return runStatus_; }
    DisplayPanel* displayPanel() const { return display_; }
    TemperatureGraph* temperatureGraph() const { return tempGraph_; }

  private:
    void loadWindows();
    void loadDisplayPanel();
    // Acquisition thread: stretches the frame for display, sets the cuts, shows it and
    // then calls `then` with the display bitmap, on the interface thread.
    void showFrame(const Frame& frame, const std::function<void(const QImage&)>& then);
    void connectControls();
    void restoreSettings();
    void checkSettingsFile();
    // Logged, and shown in a notice for kWarningSeconds.
    void tellUser(const std::string& text);
    void fatalStartup(const char* message);
    void setupFilterWheel();
    void fillFilterMenu();
    void readFilterNames();
    void finishQuit();
    // Status timer: tells a lost server link once, and while idle tries it again.
    void watchServerLink();
    void reportServerLoss(int code);
    // True when the server link a run began on is gone (lost, or a new server session).
    bool serverSessionEnded(unsigned connectsAtStart) const;
    // Background job: finds a wheel plugged in later, or the chosen one again.
    void rescanWheel();
    // Interface thread: the filter menu for the wheel as it is now; `enable` also enables
    // the menu and the calibration button (a wheel that has just been found).
    void showWheel(bool enable);
    bool filterWheelReady() const;
    // Runs a wheel operation; one that fails as a wheel that went away fails looks for the
    // wheel again and, when one is found, runs once more.
    int onWheel(const std::function<int()>& operation);
    void stopBackgroundJobs();
    void readTemperature(time_t at);
    WindowGeometry checkedWindow(WindowGeometry defaults);
    void setupRunDisplay();
    void setupKeyboard();
    void setupPreferencesPanel();
    void chooseDataFolder();
    void placeSidePanels();
    // Shows the controls idle again, then lets a new run start.
    void endRun();
    void reportSaved(const std::string& path);
    // The value of a numeric field within its limits; a clamped value is written back and
    // the user told; a refused one (none returned) leaves `current` in the field.
    std::optional<double> limited(InputLimits::Field limits, QLineEdit* field, const char* setting,
                                  double current);
    // Ends a single exposure at once: no file, the run number stays.
    void stopExposure();
    void applyDataFolder();
    void applyCooler();
    time_t now() const;
    Observation observation(const Frame& frame);
    std::optional<int> claimRunNumber(const char* suffix, const std::function<int(int)>& create);

    // Windows (owned here) and their controls (owned by the windows), typed as Designer
    // made them.
    QDialog* configWindow = nullptr;
    std::unique_ptr<Ui::ConfigWindow> config_;
    QMainWindow* window = nullptr;
    std::unique_ptr<Ui::MainWindow> ui_;
    QDialog* panel_preferences = nullptr;
    std::unique_ptr<Ui::PreferencesPanel> prefs_;
    DisplayPanel* display_ = nullptr;       // beside the image view, owned by its window
    FileControls* fileControls_ = nullptr;  // child of this object

    // Devices.
    std::unique_ptr<Kolvi> ccd;
    std::unique_ptr<Tevra> filterWheel;
    std::shared_ptr<Orvik> orvikServer;
    std::optional<std::vector<std::string>> filterNames;
    std::string cameraModel_;  // name of the camera opened, for the INSTRUME card
    std::unique_ptr<Logger> appLogger;
    QTimer* statusTimer_ = nullptr;
    RunStatus* runStatus_ = nullptr;         // owned by the main window's status bar
    TemperatureGraph* tempGraph_ = nullptr;  // owned by the main window
    std::unique_ptr<RunControls> runControls_;

    // State. What the acquisition thread reads while the interface may change it is atomic.
    std::atomic<int> flipX_{0};
    std::atomic<int> flipY_{0};
    std::atomic<bool> writeFits_{false};
    bool windowMode_ = false;
    std::atomic<int> runNumber_{1};
    std::atomic<int> videoBits_{8};
    int64_t temp_last = 0;
    int64_t temp_interval = 0;
    std::atomic<bool> tempReading_{false};  // a reading is under way
    uint16_t scale_min = 0;
    uint16_t scale_max = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> exposing_{false};      // the run in progress is a single exposure
    std::atomic<bool> exposureStop_{false};  // that exposure was asked to stop
    std::atomic<uint64_t> framesShown_{0};
    std::atomic<bool> linkJob_{false};     // a reconnect of the server link is under way
    std::atomic<bool> devicesJob_{false};  // "Reconnect devices" is under way
    bool linkDown_ = false;                // a loss was told and no link has come back since
    int64_t lastLinkCheck_ = 0;            // seconds since 1970
    std::vector<uint8_t> colourPixels_;  // a raw colour exposure made colour, for display
    static constexpr int64_t kNoDate = INT64_MIN;
    std::atomic<int64_t> lastImageNs_{kNoDate};  // since 1970
    mutable std::mutex fitsPathLock_;
    QString fitsPath_;

    static inline int serverPort_ = kOrvikPort;
    bool quitting_ = false;
    std::function<void()> quitHandler_;
    std::function<time_t()> clock_;
    FolderChooser folderChooser_;
    // Last member: its jobs use everything above, so it goes first.
    JobOwner jobs_;
};
