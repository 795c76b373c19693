// The server's own refusal statuses. They never collide with 0 (success) nor with the
// device libraries' codes (below 100), so a client can tell who refused.
#pragma once

namespace orviksrv {

constexpr int kUnknownCommand = 100;  // not a command of the protocol
constexpr int kBadArguments = 101;    // missing, extra, malformed or out-of-range numbers
constexpr int kBadPayloadSize = 102;  // image size does not match the current region
constexpr int kNoCamera = 103;        // the camera library finds no camera
constexpr int kTooManyClients = 104;  // sent once, then the connection is closed
constexpr int kLineTooLong = 105;     // a request line longer than the protocol allows
constexpr int kNoWheel = 106;         // the wheel library finds no filter wheel
constexpr int kCameraNotOpen = 107;   // a camera command before KolviOpenCamera
constexpr int kOutOfMemory = 108;     // the image buffer could not be allocated
constexpr int kNotBuilt = 109;        // this server was built without the wheel library

const char* statusText(int status);  // a short text for the log, "" for other values

}  // namespace orviksrv
