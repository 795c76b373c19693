/*
 * logLine() writes each stamped line to stderr under a function-local mutex, so lines from
 * different client threads never interleave. printable() prepares client text before it is logged.
 */
#include "orvik-server/ServerLog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace orviksrv {

namespace {
constexpr size_t kMaxQuoted = 60;
constexpr size_t kStampSize = 32;
}  // namespace

void logLine(const std::string& text) {
    static std::mutex m;
    char stamp[kStampSize];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Month, day and time of day in UTC, with no year. The stamp is built before the lock is
    // taken, so only the write is serialised.
    std::strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &utc);
    const std::lock_guard<std::mutex> guard(m);
    std::fprintf(stderr, "%s orvik-server: %s\n", stamp, text.c_str());
    std::fflush(stderr);
}

std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // A 70-byte text yields its first 60 bytes plus "...", while one of exactly 60 bytes comes
        // back whole.
        if (out.size() >= kMaxQuoted) {
            out += "...";
            break;
        }
        const auto u = static_cast<unsigned char>(c);
        out += (u >= 0x20 && u < 0x7F) ? c : '?';
    }
    return out;
}

}  // namespace orviksrv
