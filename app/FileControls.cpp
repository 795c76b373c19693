/*
 * Builds extra controls in code and wires them up: a frame-type chooser, a pixel-size field, a
 * Record button with frame and second limits, a status-bar label and a progress timer. Each stored
 * field writes its value through Ypref as soon as it changes. A recording lives in recorder_, a
 * shared_ptr read and written only through atomic_load, atomic_store and atomic_exchange. This
 * lets the acquisition thread's offerFrame() share it with the interface thread without a lock.
 * The timer polls the recorder's status, and endRecording() swaps the pointer to null, so only one
 * caller stops and reports a given recording. setRecordingContext() must supply a folder before
 * toggleRecording() will start anything.
 */
#include "app/FileControls.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "app/VideoRecorder.h"
#include "support/Logger.h"

#include "support/Ypref.h"
#include "ui_MainWindow.h"
#include "ui_PreferencesPanel.h"

namespace {

// Preference keys; every get and put here passes false as the last argument.
constexpr const char* kFrameTypeKey = "kel_frameType";
constexpr const char* kPixelSizeKey = "kel_pixelSize";
constexpr const char* kRecordFramesKey = "kel_recordFrames";
constexpr const char* kRecordSecondsKey = "kel_recordSeconds";
// The status-bar text is refreshed four times a second while recording.
constexpr int kProgressMs = 250;
// The display time passed to the logger when a recording ends with an error.
constexpr int kNoticeSeconds = 60;
// frameType() casts the combo index straight to FrameType, so this order must follow that enum's
// order.
const char* const kFrameTypes[] = {"Light", "Dark", "Flat", "Bias"};

QLabel* labelFor(const char* text, QWidget* buddy) {
    auto* label = new QLabel(QString::fromLatin1(text));
    label->setBuddy(buddy);
    return label;
}

}  // namespace

FileControls::FileControls(QMainWindow* window, Ui::MainWindow& main, Ui::PreferencesPanel& prefs,
                           QObject* parent)
    : QObject(parent), window_(window) {
    pop_frametype = new QComboBox(main.box_acquisition);
    pop_frametype->setObjectName(QStringLiteral("pop_frametype"));
    pop_frametype->setAccessibleName(QStringLiteral("Frame type"));
    pop_frametype->setToolTip(QStringLiteral("What the saved exposure is (FITS card IMAGETYP)"));
    for (const char* type : kFrameTypes) pop_frametype->addItem(QString::fromLatin1(type));
    const int stored = YprefGetInt(kFrameTypeKey, 0, false);
    // A stored index outside the list, such as -1 or 7, falls back to 0, which is Light.
    pop_frametype->setCurrentIndex(stored >= 0 && stored < pop_frametype->count() ? stored : 0);
    main.form_acq->addRow(labelFor("Frame type:", pop_frametype), pop_frametype);
    // The index is saved on every change, so nothing needs saving at exit.
    connect(pop_frametype, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [](int index) { YprefPutInt(kFrameTypeKey, index, false); });

    edit_pixelsize = new QLineEdit(prefs.form_prefs->parentWidget());
    edit_pixelsize->setObjectName(QStringLiteral("edit_pixelsize"));
    edit_pixelsize->setAccessibleName(QStringLiteral("Pixel size"));
    edit_pixelsize->setToolTip(
        QStringLiteral("Unbinned pixel size in micrometres for the FITS cards XPIXSZ and "
                       "YPIXSZ; empty: no such cards"));
    edit_pixelsize->setText(QString::fromStdString(YprefGetString(kPixelSizeKey, "", false)));
    prefs.form_prefs->addRow(labelFor("Pixel size (um):", edit_pixelsize), edit_pixelsize);
    connect(edit_pixelsize, &QLineEdit::editingFinished, this, [this] {
        // The trimmed text is stored as typed; pixelSize() decides later whether it is a usable
        // number.
        YprefPutString(kPixelSizeKey, edit_pixelsize->text().trimmed().toStdString(), false);
    });

    for (QLineEdit* field : {main.edit_object, main.edit_comment}) {
        // These typed texts pass through fitsText(), so the tooltip warns what will change.
        field->setToolTip(QString::fromUtf8(asciiToolTip()));
    }
    addRecordingControls(main, prefs);
}

FileControls::~FileControls() {
    // The windows may be gone by now: only complete the file.
    if (const auto recorder = std::atomic_exchange(&recorder_, std::shared_ptr<VideoRecorder>()))
        recorder->stop();
}

void FileControls::addRecordingControls(Ui::MainWindow& main, Ui::PreferencesPanel& prefs) {
    but_record = new QPushButton(QStringLiteral("Record"), main.box_acquisition);
    but_record->setObjectName(QStringLiteral("but_record"));
    but_record->setAccessibleName(QStringLiteral("Record"));
    but_record->setToolTip(QStringLiteral("Record the video to a SER file in the data folder"));
    // Enabled only by videoRunning(true).
    but_record->setEnabled(false);
    main.row_buttons->addWidget(but_record);
    connect(but_record, &QPushButton::clicked, this, [this] { toggleRecording(); });

    const auto limitField = [&prefs](const char* name, const char* accessible, const char* key,
                                     const char* label, const char* tip) {
        auto* field = new QLineEdit(prefs.form_prefs->parentWidget());
        field->setObjectName(QString::fromLatin1(name));
        field->setAccessibleName(QString::fromLatin1(accessible));
        field->setToolTip(QString::fromLatin1(tip));
        field->setText(QString::fromStdString(YprefGetString(key, "", false)));
        prefs.form_prefs->addRow(labelFor(label, field), field);
        // The connection's context is the field itself, so it ends with the field. `key` is a
        // pointer to one of the constant strings above.
        connect(field, &QLineEdit::editingFinished, field, [field, key] {
            YprefPutString(key, field->text().trimmed().toStdString(), false);
        });
        return field;
    };
    edit_recframes =
        limitField("edit_recframes", "Record frames", kRecordFramesKey,
                   "Record frames:", "Frames a recording stops after; empty: no limit");
    edit_recseconds =
        limitField("edit_recseconds", "Record seconds", kRecordSecondsKey,
                   "Record seconds:", "Seconds a recording stops after; empty: no limit");

    // A label of its own in the status bar: the recording's count stays in view beside
    // what the exposures report there.
    recordStatus_ = new QLabel(window_);
    recordStatus_->setObjectName(QStringLiteral("label_recording"));
    recordStatus_->setAccessibleName(QStringLiteral("Recording"));
    window_->statusBar()->addPermanentWidget(recordStatus_);

    // Owned by this object. toggleRecording() starts it and endRecording() stops it.
    progress_ = new QTimer(this);
    progress_->setInterval(kProgressMs);
    connect(progress_, &QTimer::timeout, this, [this] { showProgress(); });
}

void FileControls::videoRunning(bool running) {
    but_record->setEnabled(running);
    if (!running) endRecording();
}

// True exactly while recorder_ holds a recorder.
bool FileControls::recording() const {
    return std::atomic_load(&recorder_) != nullptr;
}

QString FileControls::recordingText() const {
    return recordStatus_->text();
}

void FileControls::toggleRecording() {
    if (recording()) {
        endRecording();
        return;
    }
    // Nothing starts while video is not running (button disabled) or no folder source is set.
    if (!but_record->isEnabled() || !context_.folder) return;
    VideoRecorder::Limits limits;
    // Empty or non-numeric text gives 0, so "abc" acts the same as an empty field.
    limits.frames = edit_recframes->text().trimmed().toULongLong();
    // A negative or unreadable value becomes 0; for example, "-5" gives 0.
    limits.seconds = std::max(0.0, edit_recseconds->text().trimmed().toDouble());
    // Colour video frames come from the camera blue first.
    auto recorder = std::make_shared<VideoRecorder>(
        context_.folder().toStdString(), limits, context_.colour && context_.colour(),
        context_.instrument ? context_.instrument() : std::string());
    // Published only once fully built, so offerFrame() never sees a half-made recorder.
    std::atomic_store(&recorder_, recorder);
    but_record->setText(QStringLiteral("Stop recording"));
    recordStatus_->setText(QStringLiteral("Recording..."));
    progress_->start();
}

void FileControls::offerFrame(const Frame& frame) {
    // The local shared_ptr keeps the recorder alive for this call even if endRecording() clears
    // recorder_ on the other thread meanwhile.
    if (const std::shared_ptr<VideoRecorder> recorder = std::atomic_load(&recorder_))
        recorder->offer(frame);
}

void FileControls::showProgress() {
    const std::shared_ptr<VideoRecorder> recorder = std::atomic_load(&recorder_);
    if (!recorder) return;
    const VideoRecorder::Status status = recorder->status();
    // When the recorder reports it has ended, the same finishing path as the Stop button runs.
    if (status.ended) {
        endRecording();
        return;
    }
    recordStatus_->setText(QString::asprintf("Recording %s: %llu frames, %llu dropped",
                                             status.path.c_str(),
                                             static_cast<unsigned long long>(status.written),
                                             static_cast<unsigned long long>(status.dropped)));
}

void FileControls::endRecording() {
    const std::shared_ptr<VideoRecorder> recorder =
        std::atomic_exchange(&recorder_, std::shared_ptr<VideoRecorder>());
    // A second caller, such as the timer after the button, finds null here and reports nothing
    // twice.
    if (!recorder) return;
    progress_->stop();
    recorder->stop();
    // Read after stop(), so the report gives the final counts.
    const VideoRecorder::Status status = recorder->status();
    // For example, "Recorded <path>: 120 frames, 3 dropped", with any error appended in
    // parentheses; an empty path reads "No recording made".
    const std::string text =
        (status.path.empty() ? std::string("No recording made") : "Recorded " + status.path) +
        ": " + std::to_string(status.written) + " frames, " + std::to_string(status.dropped) +
        " dropped" + (status.error.empty() ? std::string() : " (" + status.error + ")");
    but_record->setText(QStringLiteral("Record"));
    recordStatus_->setText(QString::fromStdString(text));
    if (context_.log != nullptr) {
        // A recording cut short is a failure the user must see.
        if (status.error.empty()) {
            context_.log->append(text.c_str());
        } else {
            context_.log->message(text.c_str(), 1, kNoticeSeconds, true);
        }
    }
}

FrameType FileControls::frameType() const {
    // -1, meaning no current item, is read as 0.
    return FrameType(pop_frametype->currentIndex() < 0 ? 0 : pop_frametype->currentIndex());
}

std::optional<double> FileControls::pixelSize() const {
    bool ok = false;
    const double size = edit_pixelsize->text().trimmed().toDouble(&ok);
    // The negated test also rejects NaN, so "", "abc", "0" and "-2" all give none.
    if (!ok || !(size > 0.0)) return std::nullopt;
    return size;
}

std::string FileControls::fitsText(const QString& text) {
    // Decomposed, an accented letter is its base letter and combining marks: keep the base.
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    std::string ascii;
    // The output is never longer than the decomposed text.
    ascii.reserve(size_t(decomposed.size()));
    for (const QChar c : decomposed) {
        if (c.category() == QChar::Mark_NonSpacing) continue;
        const char16_t code = c.unicode();
        ascii += code >= 0x20 && code < 0x7F ? char(code) : '?';
    }
    return ascii;
}

const char* FileControls::asciiToolTip() {
    return "Saved in the FITS header, which holds plain ASCII: accented letters lose their "
           "accents (\u00e9 becomes e), other characters become '?'";
}
