// The server's log: one line per event on standard error, time-stamped in UT, safe from
// every thread. Texts that came from a client are made printable and cut short first.
#pragma once

#include <string>

namespace orviksrv {

void logLine(const std::string& text);
// A client-supplied text fit for a log line: control bytes shown as '?', at most 60 bytes.
std::string printable(const std::string& text);

}  // namespace orviksrv
