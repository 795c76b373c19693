/*
 * Keeps a rolling window of the last 100 FocusFigures, dropping the oldest on add(). It paints the
 * FWHM and half-flux radius as two lines on one shared vertical scale, with a dot on the smallest
 * FWHM. Each add() or clear() schedules a repaint.
 */
#include "app/FocusGraph.h"

#include "app/NightMode.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {
constexpr int kMargin = 4;
constexpr QSize kPreferredSize(220, 80);
constexpr double kMarkRadius = 3.5;
const QColor kFwhmColour(40, 110, 255);
const QColor kHfrColour(230, 150, 30);
const QColor kBestColour(30, 170, 60);
}  // namespace

FocusGraph::FocusGraph(QWidget* parent) : QWidget(parent) {
    // The minimum is half of 80, so 40 px; the fixed vertical policy otherwise holds the height at
    // the hint.
    setMinimumHeight(kPreferredSize.height() / 2);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize FocusGraph::sizeHint() const {
    return kPreferredSize;
}

void FocusGraph::add(const FocusFigures& figures) {
    // Frames with no measured star would plot zero and become the false best, so they are skipped.
    if (figures.measured == 0) return;  // nothing to plot: no star was measured
    figures_.push_back(figures);
    while (figures_.size() > kFrames) figures_.pop_front();
    update();
}

void FocusGraph::clear() {
    figures_.clear();
    update();
}

int FocusGraph::best() const {
    if (figures_.empty()) return -1;
    // min_element keeps the first of equal minima, so ties mark the oldest.
    const auto at = std::min_element(
        figures_.begin(), figures_.end(),
        [](const FocusFigures& l, const FocusFigures& r) { return l.fwhm < r.fwhm; });
    return int(at - figures_.begin());
}

void FocusGraph::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    if (figures_.empty()) return;
    const QRectF area = QRectF(rect()).adjusted(kMargin, kMargin, -kMargin, -kMargin);
    double highest = 0;
    // Both series share the largest value, with 10% headroom. A peak of 4.0 gives a scale of 4.4
    // and plots at about 91% of the height.
    for (const FocusFigures& f : figures_) highest = std::max({highest, f.fwhm, f.hfr});
    highest *= 1.1;
    // The x step is fixed for 100 slots, so a short history fills only the left part. A 220 px
    // widget gives 212/99 ≈ 2.14 px per frame.
    const double step = area.width() / double(kFrames - 1);
    auto point = [&](size_t i, double value) {
        return QPointF(area.left() + double(i) * step,
                       area.bottom() - value / highest * area.height());
    };
    painter.setRenderHint(QPainter::Antialiasing);
    for (const auto& [pick, colour] :
         {std::pair{&FocusFigures::fwhm, kFwhmColour}, std::pair{&FocusFigures::hfr, kHfrColour}}) {
        QPainterPath line;
        line.moveTo(point(0, figures_[0].*pick));
        for (size_t i = 1; i < figures_.size(); ++i) line.lineTo(point(i, figures_[i].*pick));
        painter.strokePath(line, QPen(NightMode::tint(colour), 1.5));
    }
    // Never -1 here, because an empty history returned above.
    const int b = best();
    painter.setBrush(NightMode::tint(kBestColour));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(point(size_t(b), figures_[size_t(b)].fwhm), kMarkRadius, kMarkRadius);
}
