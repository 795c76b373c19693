#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>

class QLabel;
class QProgressBar;
class QStatusBar;

// What the acquisition is doing, in the main window's status bar: the countdown of an
// exposure (elapsed / total, then "Reading out"), what the last run ended with, and the
// rates of a video run.
class RunStatus : public QObject {
    Q_OBJECT
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kTickMs = 1000;

    explicit RunStatus(QStatusBar* bar);

    // Exposure of `seconds` started now.
    void exposureStarted(double seconds);
    // Outcomes of an exposure; each ends the countdown.
    void saved(const QString& path);
    void exposureDone();
    void exposureFailed(const QString& reason);
    void exposureStopped();

    // Any other word for the user: a value that was limited or refused.
    void note(const QString& text) { show(text); }

    void videoStarted();
    // One frame shown; `delivered` frames came from the camera so far, `dropped` were lost.
    void videoFrame(uint64_t delivered, int dropped);
    void videoEnded();

    // Once a second while an exposure runs (the timer calls it; tests call it directly).
    void tick();
    void setClockForTests(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }
    QTimer* timer() { return &timer_; }

    QString message() const;
    QString remainingText() const;
    QProgressBar* progress() const { return progress_; }

  private:
    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    void show(const QString& text, const QString& tip = QString());
    void endCountdown();

    QLabel* message_;
    QLabel* remaining_;
    QProgressBar* progress_;
    QTimer timer_;
    std::function<Clock::time_point()> clock_;
    Clock::time_point start_;
    double total_ = 0.0;
    // Video: frames shown within the current second, and the rate of the last full one.
    Clock::time_point rateStart_;
    int framesThisSecond_ = 0;
    double shownRate_ = 0.0;
};
