#pragma once

#include <QWidget>

#include <optional>

#include "app/Stretch.h"

// The histogram of the raw frame (logarithmic counts over 0 .. the converter's top) with
// the cuts in use as two markers. Dragging a marker chooses manual cuts.
class HistogramView : public QWidget {
    Q_OBJECT
  public:
    explicit HistogramView(QWidget* parent = nullptr);

    void setLevels(const FrameLevels& levels, StretchCuts cuts);
    const FrameLevels& levels() const { return levels_; }
    StretchCuts cuts() const { return cuts_; }

    // Sample value at a horizontal position of the widget, and back. The axis runs from 0
    // to a power of two above twice the high cut (at most the top), so that the sky and
    // the cuts are spread over the widget even when bright stars reach the top.
    unsigned valueAt(double x) const;
    double positionOf(unsigned value) const;

    QSize sizeHint() const override;

  signals:
    // A marker was dragged: the cuts the user chose (emitted on release).
    void cutsChosen(StretchCuts cuts);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QRectF plotArea() const;

    FrameLevels levels_;
    StretchCuts cuts_{0, 0};
    enum class Marker { kLow, kHigh };
    std::optional<Marker> dragging_;
    std::optional<double> pressedAt_;  // both markers under the pointer: the first move decides
    unsigned range_ = 0;               // the highest value shown
};
