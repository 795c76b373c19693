#pragma once

#include <QWidget>

#include <deque>

#include "app/FocusMeasure.h"

// The focus figures of the last frames as a graph (FWHM and half-flux radius), with the
// best (smallest) FWHM so far marked.
class FocusGraph : public QWidget {
    Q_OBJECT
  public:
    static constexpr size_t kFrames = 100;

    explicit FocusGraph(QWidget* parent = nullptr);

    void add(const FocusFigures& figures);
    void clear();
    const std::deque<FocusFigures>& figures() const { return figures_; }
    // Index into figures() of the smallest FWHM, or -1.
    int best() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::deque<FocusFigures> figures_;
};
