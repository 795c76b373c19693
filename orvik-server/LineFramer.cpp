/*
 * Buffers received bytes in pending_ and hands them out one line-feed-terminated item at a time.
 * feed() only appends, next() is called until it returns None, and discarding_ carries the
 * skipping of an overlong line across calls.
 */
#include "orvik-server/LineFramer.h"

namespace orviksrv {

void LineFramer::feed(const char* bytes, size_t n) {
    pending_.append(bytes, n);
}

LineFramer::Item LineFramer::next(std::string* line) {
    for (;;) {
        const size_t eol = pending_.find('\n');
        if (discarding_) {
            if (eol == std::string::npos) {
                pending_.clear();
                return Item::None;
            }
            pending_.erase(0, eol + 1);
            discarding_ = false;
            continue;
        }
        if (eol == std::string::npos) {
            // With maxLine_ 127, 127 bytes without a line feed still wait for more, but 128 are
            // already one too many.
            if (pending_.size() <= maxLine_) return Item::None;
            // Endless line: report it once and drop it up to its line feed.
            pending_.clear();
            discarding_ = true;
            return Item::TooLong;
        }
        // eol is the line's length: a line feed at index 128 means 128 bytes, so the line goes
        // together with its line feed.
        if (eol > maxLine_) {
            pending_.erase(0, eol + 1);
            return Item::TooLong;
        }
        line->assign(pending_, 0, eol);
        pending_.erase(0, eol + 1);
        // The CR is stripped after the length check, so a CR counts toward the limit.
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return Item::Line;
    }
}

}  // namespace orviksrv
