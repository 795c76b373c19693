/*
 * Sizes a notice from its measured lines and places it at the cascade corner, moving that corner
 * 20 right and 20 down for the next notice and wrapping when it leaves the visible frame.
 */
#include "support/NoticeGeometry.h"

#include <algorithm>

using namespace NoticeGeometryConst;

NoticeLayout noticeLayout(const std::vector<NoticeSize>& lines, const NoticeRect& visible,
                          bool listEmpty, NoticeCascade& cascade) {
    double widest = 0;
    double height = kBaseHeight;
    for (size_t i = 0; i < lines.size(); ++i) {
        widest = std::max(widest, lines[i].width);
        // The header's height is covered by the base: header plus two 15-high lines gives 100 + 19
        // + 19 = 138.
        if (i > 0) height += lines[i].height + kLineGap;
    }
    const double width = lines.empty() ? kMinWidth : std::max(kMinWidth, widest + kTextMargin);

    if (listEmpty) {
        cascade.nextX = (visible.width - kMinWidth) / 2;
        cascade.nextY = (visible.height + kBaseHeight) * 2 / 3;
    }
    if (cascade.nextX + width > visible.x + visible.width) cascade.nextX = visible.x;
    if (height >= cascade.nextY) cascade.nextY = visible.y + 0.75 * visible.height;

    NoticeLayout layout;
    // The corner is the top, so the window's bottom is nextY - height.
    layout.window = {cascade.nextX, cascade.nextY - height, width, height};
    for (size_t i = 0; i < lines.size(); ++i) {
        const double h = lines[i].height;
        // Labels run top-down: label i sits at height - 40 - i * (h + 4).
        layout.labels.push_back({kLabelX,
                                 (height - kLabelTopGap) - static_cast<double>(i) * (h + kLineGap),
                                 width - kLabelWidthMargin, h + 3});
    }
    layout.okButton = {width / 4 + 105, kButtonY, kButtonWidth, kButtonHeight};
    layout.icon = {kIconX, height - kIconTopGap, kIconSize, kIconSize};

    cascade.nextX += kCascadeStep;
    cascade.nextY -= kCascadeStep;
    return layout;
}
