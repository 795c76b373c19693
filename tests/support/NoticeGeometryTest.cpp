/*
 * Checks noticeLayout, which turns the measured size of each line and a screen frame into
 * rectangles for the window, the labels, the OK button and the icon. The rectangles use y-up
 * coordinates. The same call moves a NoticeCascade, so each further notice lands 20 to the right
 * of and 20 below the one before. flippedTop converts a y-up rectangle into a top-left y within
 * its parent.
 */
#include <gtest/gtest.h>

#include "support/NoticeGeometry.h"

namespace {

void expectRect(const NoticeRect& r, double x, double y, double w, double h) {
    EXPECT_DOUBLE_EQ(r.x, x);
    EXPECT_DOUBLE_EQ(r.y, y);
    EXPECT_DOUBLE_EQ(r.width, w);
    EXPECT_DOUBLE_EQ(r.height, h);
}

const NoticeRect kScreen{0, 0, 1920, 1080};

// Worked sizes: the width is at least 380 and otherwise is the widest line plus 130, so 400 gives
// 530 and 251 gives 381. The height is 100 for up to one line plus 19 for each further line, so
// three lines give 138.
TEST(NoticeGeometryTest, SizeFollowsTheLines) {
    const struct {
        const char* name;
        std::vector<NoticeSize> lines;
        double width, height;
    } cases[] = {
        {"no lines", {}, 380, 100},
        {"one short line", {{120, 17}}, 380, 100},
        {"one line of 400", {{400, 17}}, 530, 100},
        {"body line of 400", {{100, 17}, {400, 15}}, 530, 119},
        {"three lines", {{100, 17}, {50, 15}, {60, 15}}, 380, 138},
        {"exactly 250 wide", {{250, 17}}, 380, 100},
        {"251 wide", {{251, 17}}, 381, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeCascade cascade;
        const NoticeLayout layout = noticeLayout(c.lines, kScreen, true, cascade);
        EXPECT_DOUBLE_EQ(layout.window.width, c.width);
        EXPECT_DOUBLE_EQ(layout.window.height, c.height);
    }
}

TEST(NoticeGeometryTest, PartsArePlacedInsideTheWindow) {
    NoticeCascade cascade;
    const NoticeLayout layout =
        noticeLayout({{100, 17}, {50, 15}, {60, 15}}, kScreen, true, cascade);
    ASSERT_EQ(layout.labels.size(), 3u);
    // Labels sit at x 95 and are 260 wide. The first label's y is the height minus 40, so 138
    // gives 98. Each further label is 19 lower and 18 high.
    expectRect(layout.labels[0], 95, 98, 260, 20);  // H = 138: (138 - 40) - 0
    expectRect(layout.labels[1], 95, 98 - 19, 260, 18);
    expectRect(layout.labels[2], 95, 98 - 38, 260, 18);
    // The OK button's x is a quarter of the width plus 105, which is 200 for a width of 380.
    expectRect(layout.okButton, 380 / 4.0 + 105, 15, 60, 25);
    // The icon's y is the height minus 90, which keeps it at the top in y-up coordinates.
    expectRect(layout.icon, 17, 138 - 90, 70, 70);
}

TEST(NoticeGeometryTest, CascadeStartsAtTheStartingPointAndSteps) {
    NoticeCascade cascade;
    const std::vector<NoticeSize> oneLine{{100, 17}};
    // The starting top-left is centred across the screen.
    const double startX = (1920 - 380) / 2.0;
    // Its top is two thirds of the screen height plus the notice height: (1080 + 100) * 2 / 3
    // gives about 786.7. The window's y is that top minus its height.
    const double startY = (1080 + 100) * 2 / 3.0;
    // Passing true, for an empty list, sends the cascade back to the starting point.
    expectRect(noticeLayout(oneLine, kScreen, true, cascade).window, startX, startY - 100, 380,
               100);
    expectRect(noticeLayout(oneLine, kScreen, false, cascade).window, startX + 20, startY - 120,
               380, 100);
    expectRect(noticeLayout(oneLine, kScreen, false, cascade).window, startX + 40, startY - 140,
               380, 100);
    // An empty list restarts the cascade.
    expectRect(noticeLayout(oneLine, kScreen, true, cascade).window, startX, startY - 100, 380,
               100);
}

// For a frame at (100, 40) of 1000 by 800, a notice 380 wide at x 720 ends exactly on the right
// edge at 1100; at x 721 it goes back to the frame's x. When the notice height reaches the cascade
// point (100 against 100) the top restarts at 40 + (800 + 100) * 2 / 3 = 640, while a cascade
// point of 101 is kept.
TEST(NoticeGeometryTest, EdgesRestartTheCascade) {
    const NoticeRect frame{100, 40, 1000, 800};
    const struct {
        const char* name = nullptr;
        NoticeCascade before;
        double width = 0, height = 0;  // of the notice
        double x = 0, top = 0;         // expected top-left (y upward)
    } cases[] = {
        {"fits", {500, 600}, 380, 100, 500, 600},
        {"right edge exactly", {720, 600}, 380, 100, 720, 600},
        {"past the right edge", {721, 600}, 380, 100, 100, 600},
        {"height reaches the cascade point", {500, 100}, 380, 100, 500, 40 + 600},
        {"height below the cascade point", {500, 101}, 380, 100, 500, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeCascade cascade = c.before;
        const std::vector<NoticeSize> lines{{c.width - 130, 17}};
        const NoticeLayout layout = noticeLayout(lines, frame, false, cascade);
        EXPECT_DOUBLE_EQ(layout.window.x, c.x);
        EXPECT_DOUBLE_EQ(layout.window.y + layout.window.height, c.top);
        // After each placement the cascade point moves 20 right of and 20 below the notice's
        // top-left.
        EXPECT_DOUBLE_EQ(cascade.nextX, c.x + 20);
        EXPECT_DOUBLE_EQ(cascade.nextY, c.top - 20);
    }
}

// In a parent 100 high, a rectangle at y 60 that is 20 high has its top at 100 - 60 - 20 = 20; the
// icon gives 100 - 10 - 70 = 20.
TEST(NoticeGeometryTest, FlippedTopConvertsToTopLeftCoordinates) {
    EXPECT_DOUBLE_EQ(flippedTop({95, 60, 260, 20}, 100), 20);
    EXPECT_DOUBLE_EQ(flippedTop({17, 10, 70, 70}, 100), 20);
}

}  // namespace
