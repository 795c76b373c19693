#pragma once

#include <QScrollArea>

// The panels beside the image, in a scroll area as wide as they want to be and as short as
// the window: they scroll on a screen smaller than they are tall.
class SidePanels : public QScrollArea {
    Q_OBJECT
  public:
    explicit SidePanels(QWidget* panels, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
