// The seeing of one simulated camera while it runs: when KOLVI_SIM names a file, a changed
// `fwhm` of this camera in that file takes effect at the next frame, so that a focus run
// can be shown without a telescope (edit the file, or let a script rewrite it).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace kolvisim {

class SeeingWatch {
  public:
    using Clock = std::chrono::steady_clock;

    SeeingWatch(int cameraId, double fwhm) : cameraId_(cameraId), fwhm_(fwhm) {}

    // The seeing now, in unbinned pixels. Looks at the file at most every few tenths of a
    // second; a file that cannot be read or parsed leaves the seeing as it was.
    double fwhm(Clock::time_point now);

  private:
    int cameraId_;
    double fwhm_;
    Clock::time_point nextLook_{};
    std::string file_;
    struct timespec modified_ {};
    long long size_ = -1;

    bool fileChanged();
};

}  // namespace kolvisim
