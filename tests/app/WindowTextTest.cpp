// The sub-window text: "x1:x2 y1:y2" ranges counted from 1, or "x y w h" from 0.
#include <gtest/gtest.h>

#include "app/AppDelegate.h"

// Ranges count from 1 and include both ends: "101:740" gives x 100 and width 740 - 101 + 1 = 640.
// With spaces, each given number replaces a default in the order x y w h, so "7" sets only x. Text
// that fits neither form, such as a single range, letters or an empty string, keeps every default.
TEST(WindowText, ParsesBothFormsAndKeepsDefaultsOtherwise) {
    using G = AppDelegate::WindowGeometry;
    const G defaults{0, 0, 1936, 1096};
    struct Case {
        const char* text;
        G want;
    };
    const Case cases[] = {
        {"101:740 51:530", {100, 50, 640, 480}}, {"100 50 640", {100, 50, 640, 1096}},
        {"100 50 640 480", {100, 50, 640, 480}}, {"1:640", {0, 0, 1936, 1096}},
        {"a:b c:d", {0, 0, 1936, 1096}},         {"", {0, 0, 1936, 1096}},
        {"garbage", {0, 0, 1936, 1096}},         {"7", {7, 0, 1936, 1096}},
    };
    for (const Case& c : cases) {
        const G g = AppDelegate::parseWindow(c.text, defaults);
        EXPECT_EQ(g.x, c.want.x) << c.text;
        EXPECT_EQ(g.y, c.want.y) << c.text;
        EXPECT_EQ(g.w, c.want.w) << c.text;
        EXPECT_EQ(g.h, c.want.h) << c.text;
    }
}
