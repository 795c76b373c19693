// Cuts a client's byte stream into request lines, whatever the segments: a line split
// over several receives is joined, several lines in one receive come out one by one.
// A line longer than the limit comes out once as "too long" and the rest of it, up to
// its line feed, is dropped, so a client sending an endless line costs no memory.
#pragma once

#include <cstddef>
#include <string>

namespace orviksrv {

class LineFramer {
  public:
    enum class Item { None, Line, TooLong };

    explicit LineFramer(size_t maxLine) : maxLine_(maxLine) {}

    void feed(const char* bytes, size_t n);
    // The next complete item; a Line without its line feed (and without a trailing CR).
    Item next(std::string* line);

  private:
    size_t maxLine_;
    std::string pending_;      // bytes received and not yet handed out
    bool discarding_ = false;  // inside an overlong line, dropping until its line feed
};

}  // namespace orviksrv
