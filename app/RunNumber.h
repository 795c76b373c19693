// The run number that names saved exposures (qv0001.fits ... qv9999.fits): its wrap rule,
// its reading from the settings, and the search for the next number whose file does not
// exist yet, so that no earlier exposure is ever replaced.
#pragma once

#include <functional>
#include <string>

class RunNumber {
  public:
    static constexpr int kMax = 9999;
    static constexpr int kFirst = 1;

    // n + step, starting again at 1 beyond 9999 (numbers of 0 and below stay as they are).
    static int advance(int n, int step);
    // The setting's text as a run number: a whole number as it stands, anything else 1.
    static int fromSetting(const std::string& text);
    // "qv" and the number with four digits, then `suffix` (".fits", ".jpg").
    static std::string fileName(int n, const char* suffix);

    struct Claim {
        int number;  // the number whose file was created (or the last one tried)
        int error;   // 0: created; otherwise the errno of the failure
    };
    // Calls create(n) for n = start and the numbers after it (wrap rule) until it returns
    // anything but EEXIST: 0 for a created file, an errno for a failure. Gives up with
    // EEXIST when every number is taken.
    static Claim claim(int start, const std::function<int(int)>& create);
};
