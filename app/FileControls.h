// The controls of the saved files beyond the original window: the frame type chooser
// beside the exposure controls (Light, Dark, Flat, Bias; remembered as "kel_frameType")
// and the pixel size in the preferences ("kel_pixelSize", micrometres, empty for none).
// and the video recording: the Record button beside the video button while video runs, its
// frame and time limits in the preferences ("kel_recordFrames", "kel_recordSeconds"), and
// the recording's progress in the status bar.
// Made here rather than in the Designer files so that the windows stay as drawn there.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fits/ObservationCards.h"

class Logger;
class QComboBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QTimer;
class VideoRecorder;
struct Frame;
namespace Ui {
class MainWindow;
class PreferencesPanel;
}  // namespace Ui

class FileControls : public QObject {
    Q_OBJECT
  public:
    // Adds the controls to the windows and restores their stored values.
    FileControls(QMainWindow* window, Ui::MainWindow& main, Ui::PreferencesPanel& prefs,
                 QObject* parent);
    ~FileControls() override;

    // Where recordings go and what they name as the instrument, asked when one starts.
    struct RecordingContext {
        std::function<QString()> folder;
        std::function<std::string()> instrument;
        std::function<bool()> colour;
        Logger* log = nullptr;
    };
    void setRecordingContext(RecordingContext context) { context_ = std::move(context); }
    // Interface thread: video started or ended (ending it ends a recording).
    void videoRunning(bool running);
    // Acquisition thread: a video frame, before anything changes its pixels.
    void offerFrame(const Frame& frame);
    // Interface thread: starts or stops a recording, as the Record button does.
    void toggleRecording();
    bool recording() const;
    // What the status bar says of the recording.
    QString recordingText() const;

    // Interface thread only.
    FrameType frameType() const;
    // The pixel size typed in the preferences; none when empty or not a positive number.
    std::optional<double> pixelSize() const;

    // Typed text as a FITS header holds it: accents dropped, other non-ASCII '?'.
    static std::string fitsText(const QString& text);
    static const char* asciiToolTip();  // UTF-8

  private:
    void addRecordingControls(Ui::MainWindow& main, Ui::PreferencesPanel& prefs);
    void showProgress();
    void endRecording();

    QMainWindow* window_;
    QComboBox* pop_frametype = nullptr;
    QLineEdit* edit_pixelsize = nullptr;
    QPushButton* but_record = nullptr;
    QLineEdit* edit_recframes = nullptr;
    QLineEdit* edit_recseconds = nullptr;
    QLabel* recordStatus_ = nullptr;  // in the status bar
    QTimer* progress_ = nullptr;
    RecordingContext context_;
    std::shared_ptr<VideoRecorder> recorder_;  // atomic access: the frame path reads it
};
