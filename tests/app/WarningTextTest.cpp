// The text a device failure is reported with: every code gets one, also those no device
// class names itself.
#include <gtest/gtest.h>

#include "devices/DeviceError.h"
#include "devices/Kolvi.h"
#include "devices/Tevra.h"
#include "remote/Orvik.h"

namespace {

struct Case {
    int code;
    const char* text;
};

TEST(WarningText, EveryCodeHasAText) {
    const Case cases[] = {
        {Kolvi::kErrNoData, "Orvik/Kolvi: "},
        {Tevra::kTimeout, "Orvik/Tevra: "},
        {1000, "TCPIP: "},
        {Kolvi::kExposeFailed, "the exposure failed or did not finish in time"},
        {Orvik::kShortPayload, "the image transfer from the server was incomplete"},
        {104, "the device server refused (status 104)"},
        {-7, "unknown error -7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describeError(c.code).rfind(c.text, 0), 0U)
            << c.code << ": " << describeError(c.code);
}

}  // namespace
