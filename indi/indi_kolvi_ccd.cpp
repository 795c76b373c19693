// indi_kolvi_ccd: libindidriver provides main(); this file only makes the device.
#include <memory>

#include "indi/KolviCCD.h"
#include "indi/ProtocolStream.h"

namespace {
// Before the camera object prints anything: its lines go to standard error.
const bool kProtocolClean = ProtocolStream::keepProtocolClean();
const std::unique_ptr<KolviCCD> kCamera = std::make_unique<KolviCCD>();
}  // namespace
