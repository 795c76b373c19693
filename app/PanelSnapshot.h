#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <utility>
#include <vector>

class QDialog;
class QWidget;

// What a panel's fields, boxes and menus showed when it opened, put back when the panel is
// cancelled (its Cancel button or Escape). Controls that act as soon as they are changed
// are left out: what they did cannot be taken back by showing their old values.
class PanelSnapshot : public QObject {
    Q_OBJECT
  public:
    PanelSnapshot(QDialog* panel, std::vector<QWidget*> actAtOnce);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void take();
    void restore();

    QDialog* panel_;
    std::vector<QWidget*> actAtOnce_;
    std::vector<std::pair<QWidget*, QVariant>> shown_;
};
