// The run number: wrap rule, reading a damaged setting, and the search for a free file.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "app/RunNumber.h"

// The cases pin the wrap rule: 9999 plus one gives 1, never 0 or 10000. 12000 with a step of 0
// also gives 1, so a number already above the top is brought back into range. 0 and -5 are only
// stepped (0 stays 0, -5 becomes -4), so numbers below one are not wrapped.
TEST(RunNumber, AdvanceWrapsAfter9999AndKeepsNumbersBelowOne) {
    struct Case {
        int n, step, next;
    };
    for (const Case& c : {Case{41, 1, 42}, Case{9999, 1, 1}, Case{9998, 1, 9999}, Case{12000, 0, 1},
                          Case{0, 0, 0}, Case{-5, 1, -4}}) {
        EXPECT_EQ(RunNumber::advance(c.n, c.step), c.next) << c.n << "+" << c.step;
    }
}

TEST(RunNumber, SettingThatIsNoWholeNumberGivesOne) {
    struct Case {
        const char* text;
        int n;
    };
    // Only text that is a whole decimal number and fits in an int is taken. Empty text, letters,
    // trailing letters, a fraction and 99999999999 (beyond a 32-bit int) all fall back to 1. "0"
    // is kept as 0, so a zero is not mistaken for a failed read.
    for (const Case& c : {Case{"42", 42}, Case{"0", 0}, Case{"", 1}, Case{"abc", 1},
                          Case{"12abc", 1}, Case{"2.5", 1}, Case{"99999999999", 1}}) {
        EXPECT_EQ(RunNumber::fromSetting(c.text), c.n) << c.text;
    }
}

TEST(RunNumber, ClaimSkipsTakenNumbersAndWraps) {
    const std::set<int> taken = {9998, 9999, 1};
    std::vector<int> tried;
    // The callback stands in for creating the file and returns an errno, where EEXIST means the
    // number is taken. Traced: 9998 and 9999 are taken, the search wraps to 1, which is taken too,
    // and 2 is free, so the claim is 2 with error 0.
    const RunNumber::Claim claim = RunNumber::claim(9998, [&](int n) {
        tried.push_back(n);
        return taken.count(n) != 0 ? EEXIST : 0;
    });
    EXPECT_EQ(claim.number, 2);
    EXPECT_EQ(claim.error, 0);
    EXPECT_EQ(tried, (std::vector<int>{9998, 9999, 1, 2}));
}

TEST(RunNumber, ClaimStopsAtAFailureOtherThanATakenNumber) {
    int calls = 0;
    // Any error other than EEXIST ends the search at once. 5 is taken, 6 fails with EACCES, and
    // the claim reports 6 with that error after exactly two calls.
    const RunNumber::Claim claim = RunNumber::claim(5, [&](int n) {
        ++calls;
        return n == 5 ? EEXIST : EACCES;
    });
    EXPECT_EQ(claim.number, 6);
    EXPECT_EQ(claim.error, EACCES);
    EXPECT_EQ(calls, 2);
}

TEST(RunNumber, ClaimGivesUpWhenEveryNumberIsTaken) {
    int calls = 0;
    // When every number is taken, the search tries each of the kMax numbers once and then gives up
    // with EEXIST.
    const RunNumber::Claim claim = RunNumber::claim(7, [&](int) {
        ++calls;
        return EEXIST;
    });
    EXPECT_EQ(claim.error, EEXIST);
    EXPECT_EQ(calls, RunNumber::kMax);
}

TEST(RunNumber, FileNames) {
    // The name is "qv" plus the number padded with zeros to four digits, followed by the extension
    // exactly as given, dot included.
    EXPECT_EQ(RunNumber::fileName(1, ".fits"), "qv0001.fits");
    EXPECT_EQ(RunNumber::fileName(9999, ".jpg"), "qv9999.jpg");
}
