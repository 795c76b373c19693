/*
 * Polls the file named by KOLVI_SIM at most every 200 ms. When its path, modification time or size
 * has changed, it re-parses the file and takes the fwhm of the entry matching this camera's id.
 * Unset, unreadable or unparsable configurations leave the previous seeing in place.
 */
#include "SeeingWatch.h"

#include <sys/stat.h>

#include <cstdlib>

#include "SimConfig.h"

namespace kolvisim {
namespace {
constexpr auto kLookInterval = std::chrono::milliseconds(200);
}  // namespace

bool SeeingWatch::fileChanged() {
    const char* value = std::getenv("KOLVI_SIM");
    struct stat st {};
    // An unset or empty variable, a failed stat or a non-regular file counts as no change.
    if (value == nullptr || value[0] == '\0' || ::stat(value, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The first successful look always reports a change, since file_ starts empty and size_ starts
    // at -1.
    const bool changed = file_ != value || st.st_mtim.tv_sec != modified_.tv_sec ||
                         st.st_mtim.tv_nsec != modified_.tv_nsec || st.st_size != size_;
    // The new stamp is recorded even if parsing later fails, so a broken file is not read again
    // until it changes.
    file_ = value;
    modified_ = st.st_mtim;
    size_ = st.st_size;
    return changed;
}

double SeeingWatch::fwhm(Clock::time_point now) {
    if (now < nextLook_) return fwhm_;
    // The next look is scheduled before checking, so failed looks are throttled too.
    nextLook_ = now + kLookInterval;
    if (!fileChanged()) return fwhm_;
    std::string readError;
    const std::string text = SimConfig::environmentText(&readError);
    SimConfig config;
    std::string error;
    if (!readError.empty() || !SimConfig::parse(text, &config, &error)) return fwhm_;
    for (const CameraSpec& camera : config.cameras) {
        // If several entries share the id, the last one wins. With no match, fwhm_ stays as it
        // was.
        if (camera.id == cameraId_) fwhm_ = camera.fwhm;
    }
    return fwhm_;
}

}  // namespace kolvisim
