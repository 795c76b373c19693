/*
 * Runs the status bar: a message label for the latest event and, during an exposure, a countdown
 * label and a progress bar updated by a timer. exposureStarted shows both and starts the timer.
 * Each ending call goes through endCountdown, which stops the timer and hides both. During video,
 * the message is rewritten on every frame, with a rate measured over windows of about one second.
 */
#include "app/RunStatus.h"

#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSecondsPerMinute = 60;
constexpr int kProgressWidth = 160;

QString duration(int seconds) {
    // 59 gives "59 s"; 125 gives "2:05 min".
    if (seconds < kSecondsPerMinute) return QStringLiteral("%1 s").arg(seconds);
    return QStringLiteral("%1:%2 min")
        .arg(seconds / kSecondsPerMinute)
        .arg(seconds % kSecondsPerMinute, 2, 10, QLatin1Char('0'));
}

}  // namespace

RunStatus::RunStatus(QStatusBar* bar)
    : QObject(bar),
      message_(new QLabel(bar)),
      remaining_(new QLabel(bar)),
      progress_(new QProgressBar(bar)) {
    message_->setObjectName(QStringLiteral("label_status"));
    message_->setAccessibleName(QStringLiteral("Status"));
    message_->setToolTip(QStringLiteral("What happened last"));
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    remaining_->setObjectName(QStringLiteral("label_remaining"));
    remaining_->setAccessibleName(QStringLiteral("Remaining time"));
    remaining_->setToolTip(QStringLiteral("Time left of the exposure"));
    progress_->setObjectName(QStringLiteral("progress_exposure"));
    progress_->setAccessibleName(QStringLiteral("Exposure progress"));
    progress_->setToolTip(QStringLiteral("Seconds exposed of the exposure time"));
    progress_->setMaximumWidth(kProgressWidth);
    // The message stretches across the left side; the countdown widgets sit on the right and stay
    // hidden until an exposure starts.
    bar->addWidget(message_, 1);
    bar->addPermanentWidget(remaining_);
    bar->addPermanentWidget(progress_);
    remaining_->hide();
    progress_->hide();
    timer_.setInterval(kTickMs);
    connect(&timer_, &QTimer::timeout, this, &RunStatus::tick);
}

void RunStatus::show(const QString& text, const QString& tip) {
    message_->setText(text);
    // A label with a name of its own is read out by that name: the text goes with it.
    message_->setAccessibleDescription(text);
    message_->setToolTip(tip.isEmpty() ? QStringLiteral("What happened last") : tip);
}

QString RunStatus::message() const {
    return message_->text();
}

QString RunStatus::remainingText() const {
    // isVisibleTo the parent checks the label's own hidden state, so the result does not depend on
    // whether the window is on screen.
    return remaining_->isVisibleTo(remaining_->parentWidget()) ? remaining_->text() : QString();
}

void RunStatus::exposureStarted(double seconds) {
    total_ = std::max(0.0, seconds);
    start_ = now();
    // The maximum is at least 1 because a 0..0 range makes QProgressBar show a busy indicator.
    // Example: 2.5 s gives a range of 0..3 and "Exposing 3 s".
    progress_->setRange(0, std::max(1, int(std::ceil(total_))));
    progress_->show();
    remaining_->show();
    show(QStringLiteral("Exposing %1").arg(duration(int(std::ceil(total_)))));
    // One tick before the timer starts fills in the labels at once rather than after the first
    // interval.
    tick();
    timer_.start();
}

void RunStatus::tick() {
    // A timeout that arrives after endCountdown has hidden the bar does nothing.
    if (!progress_->isVisibleTo(progress_->parentWidget())) return;
    const double elapsed = std::chrono::duration<double>(now() - start_).count();
    const int whole = int(std::min(elapsed, total_));
    progress_->setValue(std::min(whole, progress_->maximum()));
    progress_->setFormat(QStringLiteral("%1 / %2 s").arg(whole).arg(int(std::ceil(total_))));
    // Example with 2.5 s: at 1.2 s the bar shows "1 / 3 s" and the label "2 s left". From 2.5 s
    // on, the bar is full and the label reads "Reading out" until an ending call.
    if (elapsed >= total_) progress_->setValue(progress_->maximum());
    const QString remaining =
        elapsed >= total_
            ? QStringLiteral("Reading out")
            : QStringLiteral("%1 left").arg(duration(int(std::ceil(total_ - elapsed))));
    remaining_->setText(remaining);
    remaining_->setAccessibleDescription(remaining);
}

void RunStatus::endCountdown() {
    timer_.stop();
    progress_->hide();
    remaining_->hide();
}

void RunStatus::saved(const QString& path) {
    endCountdown();
    show(QStringLiteral("Saved %1").arg(QFileInfo(path).fileName()), path);
}

void RunStatus::exposureDone() {
    endCountdown();
    show(QStringLiteral("Exposure done (not saved)"));
}

void RunStatus::exposureFailed(const QString& reason) {
    endCountdown();
    show(QStringLiteral("Exposure failed: %1").arg(reason));
}

void RunStatus::exposureStopped() {
    endCountdown();
    show(QStringLiteral("Exposure stopped: nothing saved"));
}

void RunStatus::videoStarted() {
    endCountdown();
    rateStart_ = now();
    framesThisSecond_ = 0;
    shownRate_ = 0.0;
    show(QStringLiteral("Video starting"));
}

void RunStatus::videoFrame(uint64_t delivered, int dropped) {
    ++framesThisSecond_;
    const double span = std::chrono::duration<double>(now() - rateStart_).count();
    if (span >= 1.0) {
        // Example: 31 frames over 1.02 s give 30.4. Until the first full second has passed, the
        // rate shows 0.0.
        shownRate_ = framesThisSecond_ / span;
        framesThisSecond_ = 0;
        rateStart_ = now();
    }
    show(QStringLiteral("Video: %1 frames/s shown, %2 delivered, %3 dropped")
             .arg(shownRate_, 0, 'f', 1)
             .arg(delivered)
             .arg(dropped));
}

void RunStatus::videoEnded() {
    // Only messages written by videoFrame contain "Video:", so ending before any frame arrives
    // leaves "Video starting" unchanged.
    show(message_->text().replace(QStringLiteral("Video:"), QStringLiteral("Video ended:")));
}
