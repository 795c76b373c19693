// Which simulated cameras exist and how they misbehave, read from KOLVI_SIM.
//
// KOLVI_SIM either names a file or holds the settings itself (see
// docs/simulated-camera.md). Statements are separated by ';' or line ends, '#' starts a
// comment:
//   camera [key=value ...]   one camera (several statements: several cameras)
//   none                     no camera at all
// An unset or empty configuration gives the default camera; a configuration with any
// error gives a message on standard error and the default camera.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kolvisim {

struct CameraSpec {
    std::string name;  // empty: a model name made from the kind of camera
    int id = -1;       // -1: the camera's index in the list
    int width = 1936;
    int height = 1096;
    bool color = false;
    int bits = 16;
    bool cooler = true;
    double pixelSize = 5.86;  // micrometres
    double fwhm = 3.2;        // seeing, unbinned pixels
    double stars = 300.0;     // stars per megapixel
    uint32_t seed = 0;        // 0: derived from the index
    double sky = 15.0;        // sky background, electrons/s per pixel
    double ambient = 20.0;    // degrees Celsius
    double readNoise = 3.5;   // electrons
    double fullWell = 40000.0;
    double dark = 0.8;     // dark current at 25 degrees, electrons/s per pixel
    bool covered = false;  // the telescope is capped: dark frames of the same sensor

    // Faults to inject.
    bool failOpen = false;         // KolviOpenCamera fails
    bool failExposure = false;     // the exposure ends in status 3
    bool stuckExposure = false;    // the exposure never ends (status 1 for ever)
    bool noVideo = false;          // video starts but no frame ever comes
    bool failTemperature = false;  // reading control 8 fails
    bool failROI = false;          // KolviSetROIFormat fails
    bool failStartPos = false;     // KolviSetStartPos / KolviGetStartPos fail
    bool failStop = false;         // KolviStopExposure fails
    bool failRead = false;         // KolviGetDataAfterExp fails
    bool failStartVideo = false;   // KolviStartVideoCapture fails
    bool failStopVideo = false;    // KolviStopVideoCapture fails
    std::set<int> refused;         // controls whose setting fails
};

struct SimConfig {
    std::vector<CameraSpec> cameras;

    // The camera present when nothing is configured.
    static SimConfig defaults();
    // Parses configuration text; false (and *error set, config untouched) on any error.
    static bool parse(const std::string& text, SimConfig* config, std::string* error);
    // The text to parse: the file KOLVI_SIM names, or its value; empty when unset.
    // *readError is set when the named file cannot be used.
    static std::string environmentText(std::string* readError);
    // parse(), falling back to defaults() with a message on standard error (also when
    // readError is not empty).
    static SimConfig fromText(const std::string& text, const std::string& readError = {});
};

}  // namespace kolvisim
