/*
 * Maps each of the server's own refusal statuses to a fixed phrase for the log. Any other value
 * falls to the default, including 0 and the device libraries' codes.
 */
#include "orvik-server/ServerStatus.h"

namespace orviksrv {

const char* statusText(int status) {
    switch (status) {
        case kUnknownCommand:
            return "unknown command";
        case kBadArguments:
            return "malformed or out-of-range arguments";
        case kBadPayloadSize:
            return "image size does not match the current region";
        case kNoCamera:
            return "no camera";
        case kTooManyClients:
            return "too many clients";
        case kLineTooLong:
            return "request line too long";
        case kNoWheel:
            return "no filter wheel";
        case kCameraNotOpen:
            return "camera not open";
        case kOutOfMemory:
            return "out of memory for the image";
        case kNotBuilt:
            return "filter wheels not supported by this build";
        // Returning an empty string rather than a null pointer lets a caller print the result
        // without checking it.
        default:
            return "";
    }
}

}  // namespace orviksrv
