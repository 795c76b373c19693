/*
 * Turns a device code into text, checking the class tables first, then the codes named here, then
 * the server's positive statuses.
 */
#include "devices/DeviceError.h"

#include "devices/Kolvi.h"
#include "devices/Tevra.h"
#include "remote/Orvik.h"

// The three tables are tried in turn, so the first table that names a code supplies its text. The
// checks below are reached only for codes none of the tables name.
std::string describeError(int code) {
    if (const char* text = Kolvi::errorString(code)) return text;
    if (const char* text = TCPIP_Connection::errorString(code)) return text;
    if (const char* text = Tevra::errorString(code)) return text;
    if (code == Kolvi::kExposeFailed) return "the exposure failed or did not finish in time";
    if (code == Kolvi::kExposeStopped) return Kolvi::kExposeStoppedText;
    if (code == Tevra::kMissed) return "the filter wheel stopped on another slot";
    if (code == Orvik::kShortPayload) return "the image transfer from the server was incomplete";
    if (code > 0) return "the device server refused (status " + std::to_string(code) + ")";
    return "unknown error " + std::to_string(code);
}
