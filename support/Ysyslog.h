// The system log: failures inside the support services go there and are not returned.
#pragma once

#include <functional>
#include <string>

// Writes one printf-formatted line to syslog(3) (facility user, level error).
void YsysLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test hook: every line also goes to `sink` (an empty function removes it).
void YsetSysLogSinkForTests(std::function<void(const std::string&)> sink);
