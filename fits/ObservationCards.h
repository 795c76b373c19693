// The cards a saved exposure carries after the mandatory ones: first the program's own
// observation cards in their fixed order and layout (UT-DATE ... SOFTWARE), then the
// standard keywords that calibration and stacking tools read (DATE-OBS, INSTRUME,
// XBINNING, GAIN, IMAGETYP, ...). Built from plain values only, so that the header of a
// file can be made and checked without a camera or a window.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

class FITS;

// What a frame was: the standard frame types, as the IMAGETYP card names them.
enum class FrameType { kLight = 0, kDark = 1, kFlat = 2, kBias = 3 };

struct Observation {
    // The program's own cards.
    std::time_t opened = 0;  // when the file was opened: UT-DATE and UT-TIME
    double exptime = 0.0;    // seconds
    int bin = 1;
    int startX = 0;  // first pixel of the read-out region, binned pixels from 0
    int startY = 0;
    unsigned w = 0;  // size of the image, binned pixels
    unsigned h = 0;
    int gain = 0;
    int offset = 0;
    double temperature = 0.0;           // sensor, degrees Celsius
    double coolerPercent = 0.0;         // truncated toward zero on the card
    std::optional<std::string> filter;  // no wheel: no FILTER card
    std::string object;                 // any text; made ASCII on the card
    std::string comment;
    std::string software;  // "Version ... (...)"

    // Standard keywords.
    std::chrono::system_clock::time_point start{};  // exposure start, UTC
    std::string instrument;                         // camera model; empty: no card
    std::optional<double> setTemp;                  // the cooler's set-point while it is on
    FrameType frameType = FrameType::kLight;
    std::optional<double> pixelSize;  // unbinned pixel size in micrometres; none: no card

    // Colour-filter mosaic of a raw colour frame: the filters from the frame's first pixel
    // on, row by row (e.g. "GRBG"), sub-window and mirroring taken into account; empty: no
    // cards.
    std::string bayerPattern;
};

// Writes the cards of `obs` to `fits` (after open(), before endHeader()).
void writeObservationCards(FITS& fits, const Observation& obs);

// "YYYY-MM-DDThh:mm:ss.sss" in UTC, as DATE-OBS holds it.
std::string isoMilliseconds(std::chrono::system_clock::time_point t);

// The IMAGETYP text of a frame type ("Light Frame", "Dark Frame", ...).
const char* imageTypeName(FrameType type);

// `text` with every byte a FITS header cannot hold (outside printable ASCII) replaced by
// '?'. Callers that can transliterate (drop accents) do so first.
std::string headerAscii(const std::string& text);
