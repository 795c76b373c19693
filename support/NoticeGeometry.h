// Where a notice window goes and how its parts are laid out. Pure computation.
//
// Coordinates follow the notice's own convention: y grows upward, a window's content
// origin is its bottom-left corner, and a label's frame origin is its bottom-left corner
// inside the content. Use flippedTop() to convert to top-left (Qt) coordinates.
#pragma once

#include <vector>

struct NoticeSize {
    double width = 0;
    double height = 0;
};

struct NoticeRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// The top-left corner of the next notice (y upward), carried from notice to notice.
struct NoticeCascade {
    double nextX = 0;
    double nextY = 0;
};

struct NoticeLayout {
    NoticeRect window;               // content rectangle on the screen (y upward)
    std::vector<NoticeRect> labels;  // one per line, in the content (y upward)
    NoticeRect okButton;
    NoticeRect icon;
};

namespace NoticeGeometryConst {
inline constexpr double kMinWidth = 380;
inline constexpr double kBaseHeight = 100;
inline constexpr double kTextMargin = 130;  // width beyond the widest line
inline constexpr double kLineGap = 4;
inline constexpr double kCascadeStep = 20;
inline constexpr double kLabelX = 95;
inline constexpr double kLabelTopGap = 40;
inline constexpr double kLabelWidthMargin = 120;
inline constexpr double kButtonWidth = 60;
inline constexpr double kButtonHeight = 25;
inline constexpr double kButtonY = 15;
inline constexpr double kIconX = 17;
inline constexpr double kIconSize = 70;
inline constexpr double kIconTopGap = 90;
}  // namespace NoticeGeometryConst

// Lays out a notice with lines of the given measured sizes (line 0 is the header) on a
// screen whose visible frame is `visible` (all zero without a screen). `listEmpty` restarts
// the cascade. Updates `cascade` for the next notice.
NoticeLayout noticeLayout(const std::vector<NoticeSize>& lines, const NoticeRect& visible,
                          bool listEmpty, NoticeCascade& cascade);

// Top edge, in top-left coordinates, of `rect` inside a container `containerHeight` high.
inline double flippedTop(const NoticeRect& rect, double containerHeight) {
    return containerHeight - (rect.y + rect.height);
}
