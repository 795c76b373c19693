/*
 * Plots sensor temperature and cooler power over the session. addSample stores each reading as
 * seconds since the first one and asks for a repaint. paintEvent scales time to the latest sample,
 * temperature between its lowest and highest values, and power between 0 and 100. It then labels
 * the latest readings in the top corners.
 */
#include "app/TemperatureGraph.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {

constexpr int kWidth = 200;
constexpr int kHeight = 70;
constexpr int kMargin = 4;
constexpr double kPowerTop = 100.0;
constexpr double kMinSpan = 1.0;  // degrees: a steady temperature still has a scale

}  // namespace

TemperatureGraph::TemperatureGraph(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("graph_temperature"));
    setAccessibleName(QStringLiteral("Temperature and cooler power graph"));
    setToolTip(
        QStringLiteral("Sensor temperature (line) and cooler power (dashed, 0-100 %) "
                       "during this session"));
    setMinimumHeight(kHeight);  // in a scroll area it gets no more than its minimum
}

QSize TemperatureGraph::sizeHint() const {
    return {kWidth, kHeight};
}

void TemperatureGraph::addSample(double epochSeconds, double temperature, double power) {
    // Times are kept relative to the first sample, so the first sample always sits at the left
    // edge.
    if (samples_.empty()) first_ = epochSeconds;
    // Keep the whole session in view: thin out the oldest half when full.
    if (samples_.size() >= kMaxSamples) {
        // Keeping every even-indexed sample halves the buffer. Index 0 survives, so the time axis
        // still starts at the session's start.
        std::vector<Sample> thinned;
        thinned.reserve(kMaxSamples);
        for (size_t i = 0; i < samples_.size(); i += 2) thinned.push_back(samples_[i]);
        samples_.swap(thinned);
    }
    samples_.push_back({epochSeconds - first_, temperature, power});
    update();
}

void TemperatureGraph::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const QRectF area = QRectF(rect()).adjusted(kMargin, kMargin, -kMargin, -kMargin);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(area);
    if (samples_.empty()) return;

    auto [low, high] = std::minmax_element(
        samples_.begin(), samples_.end(),
        [](const Sample& a, const Sample& b) { return a.temperature < b.temperature; });
    double tLow = low->temperature;
    // A steady 20.0 °C gives tHigh = 21.0, which puts the line at the bottom instead of dividing
    // by zero.
    double tHigh = std::max(high->temperature, tLow + kMinSpan);
    // A lone sample at 0 seconds would otherwise make span zero in x().
    const double span = std::max(samples_.back().seconds, 1.0);
    const auto x = [&](double s) { return area.left() + area.width() * s / span; };
    const auto y = [&](double v, double bottom, double top) {
        return area.bottom() - area.height() * (v - bottom) / (top - bottom);
    };

    QPainterPath temperature;
    QPainterPath power;
    bool hasPower = false;
    for (const Sample& s : samples_) {
        const QPointF t(x(s.seconds), y(s.temperature, tLow, tHigh));
        temperature.elementCount() == 0 ? temperature.moveTo(t) : temperature.lineTo(t);
        // A negative power means no reading. The power path skips it and joins its neighbours
        // directly.
        if (s.power < 0) continue;
        const QPointF p(x(s.seconds), y(s.power, 0.0, kPowerTop));
        // The first reading with power starts the dashed path. Later ones extend it.
        hasPower ? power.lineTo(p) : power.moveTo(p);
        hasPower = true;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Text), 1.5));
    painter.drawPath(temperature);
    if (hasPower) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DashLine));
        painter.drawPath(power);
    }
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(area.adjusted(2, 0, 0, 0), Qt::AlignTop | Qt::AlignLeft,
                     QString::asprintf("%.1f °C", samples_.back().temperature));
    // The power label appears only if some sample had power. It shows the last sample's value.
    if (hasPower)
        painter.drawText(area.adjusted(0, 0, -2, 0), Qt::AlignTop | Qt::AlignRight,
                         QString::asprintf("%.0f %%", samples_.back().power));
}
