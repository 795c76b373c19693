// Texts for the codes the device objects return, beside those the classes name themselves.
#pragma once

#include <string>

// A text for every code a camera or wheel operation can return: the camera's, the wheel's
// and the connection's own ranges, the failed exposure (Kolvi::kExposeFailed), the short
// image transfer (Orvik::kShortPayload), and the server's status numbers passed on.
std::string describeError(int code);
