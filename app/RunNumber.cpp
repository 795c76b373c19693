/*
 * Carries out the run-number rules with plain integer arithmetic and the C library.
 */
#include "app/RunNumber.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr size_t kNumberSize = 16;
}  // namespace

int RunNumber::advance(int n, int step) {
    // Adding in long keeps n + step from overflowing int.
    const long next = long(n) + step;
    return next <= kMax ? int(next) : kFirst;
}

int RunNumber::fromSetting(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    const bool whole = end != begin && *end == '\0' && errno == 0;
    // Only -9999 to 9999 is accepted; "12abc", "" and "99999" all give 1.
    if (!whole || value > kMax || value < -kMax) return kFirst;
    return int(value);
}

std::string RunNumber::fileName(int n, const char* suffix) {
    char number[kNumberSize];
    // %04d pads to four digits: 7 gives qv0007.
    std::snprintf(number, sizeof number, "%04d", n);
    return std::string("qv") + number + suffix;
}

RunNumber::Claim RunNumber::claim(int start, const std::function<int(int)>& create) {
    int n = start;
    // With a start inside the limits, kMax tries reach each number exactly once.
    for (int tries = 0; tries < kMax; ++tries) {
        const int error = create(n);
        if (error != EEXIST) return {n, error};
        n = advance(n, 1);
    }
    return {start, EEXIST};
}
