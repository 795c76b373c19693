#include "app/SidePanels.h"

#include <algorithm>

#include <QEvent>
#include <QScreen>
#include <QScrollBar>

namespace {

constexpr int kLeastHeight = 120;  // a few controls still show
constexpr int kScreenShare = 80;   // per cent of the screen's height

}  // namespace

SidePanels::SidePanels(QWidget* panels, QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("scroll_side"));
    setWidget(panels);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);  // Tab goes to the controls in it
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

QSize SidePanels::sizeHint() const {
    const QSize panels = widget()->sizeHint();
    int height = panels.height();
    // The window opens within the screen, its bars and the desktop's panels included.
    if (const QScreen* shown = screen())
        height = std::min(height, shown->availableGeometry().height() * kScreenShare / 100);
    return {panels.width() + verticalScrollBar()->sizeHint().width(), height};
}

QSize SidePanels::minimumSizeHint() const {
    return {sizeHint().width(), kLeastHeight};
}

bool SidePanels::eventFilter(QObject* watched, QEvent* event) {
    // The panels change (a control shown or hidden, a longer text): so does the width here.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}
