/*
 * Draws a histogram with two draggable cut markers that lets the user choose stretch cuts.
 * setLevels supplies the counts and the cuts in use and picks the axis range; paintEvent reads
 * these, and valueAt and positionOf map between axis values and x positions. Mouse press, move and
 * release together drag one marker, changing cuts_ locally and reporting the result only on
 * release through cutsChosen. While a drag is under way, setLevels stores new counts but keeps the
 * user's cuts and axis.
 */
#include "app/HistogramView.h"

#include "app/NightMode.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kMargin = 3;
// The axis always ends at 2^n - 1 (255, 511, 1023 ...), capped by the top.
constexpr unsigned kMinRange = 255;
constexpr double kGrabDistance = 6.0;  // pixels from a marker that pick it up
constexpr QSize kPreferredSize(220, 90);
const QColor kLowColour(40, 110, 255);
const QColor kHighColour(230, 60, 40);
}  // namespace

HistogramView::HistogramView(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(kPreferredSize.height() / 2);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setCursor(Qt::SizeHorCursor);
}

QSize HistogramView::sizeHint() const {
    return kPreferredSize;
}

void HistogramView::setLevels(const FrameLevels& levels, StretchCuts cuts) {
    levels_ = levels;
    // Keeping cuts_ and range_ fixed mid-drag stops the marker and the axis from jumping under the
    // pointer when a new frame arrives.
    if (dragging_ || pressedAt_) return update();
    cuts_ = cuts;
    // Example: high cut 1000, top 65535 gives 255, 511, 1023, 2047, and stops since 2047 ≥ 2000;
    // with top 4095 and high cut 4000 it stops at 4095.
    unsigned range = kMinRange;
    while (range < levels.top && range < 2U * cuts.max) range = range * 2 + 1;
    range_ = std::min(range, levels.top);
    update();
}

QRectF HistogramView::plotArea() const {
    return QRectF(rect()).adjusted(kMargin, kMargin, -kMargin, -kMargin);
}

unsigned HistogramView::valueAt(double x) const {
    const QRectF area = plotArea();
    // No width or no range maps every position to 0.
    if (area.width() <= 0 || range_ == 0) return 0;
    const double share = std::clamp((x - area.left()) / area.width(), 0.0, 1.0);
    return unsigned(std::lround(share * range_));
}

double HistogramView::positionOf(unsigned value) const {
    const QRectF area = plotArea();
    if (range_ == 0) return area.left();
    // Values above the range, such as a cut beyond it, sit on the right edge.
    return area.left() + area.width() * std::min(value, range_) / double(range_);
}

void HistogramView::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    const QRectF area = plotArea();
    // The bins of the values shown.
    const size_t shown = std::min(levels_.histogram.size(), size_t(range_ >> levels_.binShift) + 1);
    const std::vector<uint32_t> bins(levels_.histogram.begin(),
                                     levels_.histogram.begin() + long(shown));
    if (!bins.empty() && area.width() > 0) {
        const uint32_t most = *std::max_element(bins.begin(), bins.end());
        // Logarithmic heights: the largest bin fills the plot; if every bin is empty the scale is
        // 0 and the shape stays flat on the bottom.
        const double scale = most > 0 ? area.height() / std::log1p(double(most)) : 0.0;
        // One column a screen pixel: the highest bin that falls into it.
        QPainterPath shape;
        shape.moveTo(area.bottomLeft());
        const int columns = int(area.width());
        for (int c = 0; c < columns; ++c) {
            // Column c covers bins [first, last); forcing last ≥ first + 1 gives each column a bin
            // when bins are fewer than columns, e.g. 100 bins over 200 columns puts bin 1 under
            // columns 2 and 3.
            const size_t first = size_t(c) * bins.size() / size_t(columns);
            const size_t last = std::max(first + 1, size_t(c + 1) * bins.size() / size_t(columns));
            const uint32_t count = *std::max_element(
                bins.begin() + long(first), bins.begin() + long(std::min(last, bins.size())));
            shape.lineTo(area.left() + c, area.bottom() - std::log1p(double(count)) * scale);
        }
        shape.lineTo(area.bottomRight());
        shape.closeSubpath();
        painter.fillPath(shape, palette().color(QPalette::Text));
    }
    // Low cut in blue, high cut in red, both tinted for night mode.
    for (const auto& [value, colour] : {std::pair{unsigned(cuts_.min), kLowColour},
                                        std::pair{unsigned(cuts_.max), kHighColour}}) {
        const double x = positionOf(value);
        painter.setPen(QPen(NightMode::tint(colour), 2.0));
        painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
    }
}

void HistogramView::mousePressEvent(QMouseEvent* event) {
    if (range_ == 0) return;
    const double x = event->position().x();
    const double toLow = std::fabs(x - positionOf(cuts_.min));
    const double toHigh = std::fabs(x - positionOf(cuts_.max));
    // A press further than kGrabDistance from both markers does nothing.
    if (std::min(toLow, toHigh) > kGrabDistance) return;
    // Markers this close together cannot be told apart by position, so the choice waits for the
    // first move.
    if (std::max(toLow, toHigh) <= kGrabDistance)
        pressedAt_ = x;
    else
        dragging_ = toLow < toHigh ? Marker::kLow : Marker::kHigh;
}

void HistogramView::mouseMoveEvent(QMouseEvent* event) {
    if (pressedAt_ && event->position().x() != *pressedAt_) {
        // Moving left takes the low marker, moving right the high one.
        dragging_ = event->position().x() < *pressedAt_ ? Marker::kLow : Marker::kHigh;
        pressedAt_.reset();
    }
    if (!dragging_) return;
    const unsigned value = valueAt(event->position().x());
    // The markers never cross: the low one stays at least one below the high one.
    if (*dragging_ == Marker::kLow)
        cuts_.min = uint16_t(std::min(value, unsigned(std::max<int>(cuts_.max - 1, 0))));
    else
        cuts_.max = uint16_t(std::min(std::max(value, unsigned(cuts_.min) + 1), levels_.top));
    update();
}

void HistogramView::mouseReleaseEvent(QMouseEvent* event) {
    pressedAt_.reset();
    if (!dragging_) return;
    // The release position is applied as a last move before the cuts are reported; a press on both
    // markers with no move sets no drag and emits nothing.
    mouseMoveEvent(event);
    dragging_.reset();
    emit cutsChosen(cuts_);
}
