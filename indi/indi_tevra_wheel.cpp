// indi_tevra_wheel: libindidriver provides main(); this file only makes the device.
#include <memory>

#include "indi/ProtocolStream.h"
#include "indi/TevraWheel.h"

namespace {
// Before the wheel library prints anything: its lines go to standard error.
const bool kProtocolClean = ProtocolStream::keepProtocolClean();
const std::unique_ptr<TevraWheel> kWheel = std::make_unique<TevraWheel>();
}  // namespace
