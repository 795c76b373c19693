/*
 * Switches the Expose and Video buttons and a list of other controls between idle and running. It
 * keeps the buttons' tool tips matching the state, with the shortcut text appended.
 */
#include "app/RunControls.h"

#include <QPushButton>

namespace {

QString withKey(const QString& tip, const QString& key) {
    // An empty key leaves the tip unchanged; "Take one exposure" with "F5" becomes "Take one
    // exposure (F5)".
    return key.isEmpty() ? tip : QStringLiteral("%1 (%2)").arg(tip, key);
}

}  // namespace

RunControls::RunControls(QPushButton* expose, QPushButton* video, std::vector<QWidget*> idleOnly)
    : expose_(expose), video_(video), idleOnly_(std::move(idleOnly)) {
    tips(false, false);
}

void RunControls::setShortcutTexts(const QString& expose, const QString& video) {
    exposeKey_ = expose;
    videoKey_ = video;
    // No run state is stored: a running run is read back from the button text "Stop", so that text
    // must stay exactly as setRunning writes it.
    tips(expose_->text() == QLatin1String("Stop"), video_->text() == QLatin1String("Stop"));
}

void RunControls::tips(bool exposing, bool streaming) {
    expose_->setToolTip(withKey(exposing ? QStringLiteral("Stop the exposure now; nothing is saved")
                                         : QStringLiteral("Take one exposure"),
                                exposeKey_));
    video_->setToolTip(withKey(
        streaming ? QStringLiteral("Stop the video") : QStringLiteral("Start video"), videoKey_));
}

void RunControls::setRunning(QPushButton* active, QPushButton* other) {
    active->setText(QStringLiteral("Stop"));
    // The button that started the run stays enabled so it can stop the run. The other button and
    // every idle-only control stay disabled until idle is called.
    other->setEnabled(false);
    for (QWidget* control : idleOnly_) control->setEnabled(false);
}

void RunControls::exposing() {
    setRunning(expose_, video_);
    tips(true, false);
}

void RunControls::streaming() {
    setRunning(video_, expose_);
    tips(false, true);
}

void RunControls::idle() {
    expose_->setText(QStringLiteral("Expose"));
    video_->setText(QStringLiteral("Video"));
    expose_->setEnabled(true);
    video_->setEnabled(true);
    for (QWidget* control : idleOnly_) control->setEnabled(true);
    tips(false, false);
}
