// A driver's standard output is the INDI protocol stream. The device classes and the wheel
// library print their own lines (SDK version, "ret=..." lines, transfer errors) with the C
// library's stdout; in a driver those lines belong on standard error.
#pragma once

namespace ProtocolStream {

// When indiserver hands the driver a socket as file descriptor 1, libindidriver writes the
// protocol to that descriptor itself; pointing the C library's stdout at standard error then
// moves every other line off the stream. Returns true when it did so. Any other standard
// output (a pipe, a terminal) carries the protocol through stdout, which stays as it is.
bool keepProtocolClean();

}  // namespace ProtocolStream
