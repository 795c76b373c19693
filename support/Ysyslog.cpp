/*
 * Formats one printf-style line, sends it to syslog and, when a test sink is installed, hands the
 * same text to it under a mutex.
 */
#include "support/Ysyslog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

std::mutex& sinkLock() {
    static std::mutex lock;
    return lock;
}

std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> instance;
    return instance;
}

}  // namespace

void YsysLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass on a copy only measures, because a va_list is used up once read; a zero or
    // negative length leaves the line empty.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line;
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        line.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(args);

    // The text goes through "%s" so that it is never read as a format again.
    syslog(LOG_USER | LOG_ERR, "%s", line.c_str());
    std::lock_guard<std::mutex> guard(sinkLock());
    // The sink runs with the lock held, so it must not call YsysLog or YsetSysLogSinkForTests.
    if (sink()) sink()(line);
}

void YsetSysLogSinkForTests(std::function<void(const std::string&)> newSink) {
    std::lock_guard<std::mutex> guard(sinkLock());
    sink() = std::move(newSink);
}
