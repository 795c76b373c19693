#pragma once

#include <QObject>

#include <functional>
#include <vector>

class QAction;
class QComboBox;
class QMenu;

// A menu that chooses the filters by their place in the wheel with Ctrl+1 ... Ctrl+9. Its
// items follow the filter menu: "Filter 2: Red", one for each slot that is there.
class FilterKeys : public QObject {
    Q_OBJECT
  public:
    static constexpr int kKeys = 9;

    // `choose` is called with the slot (0-based) of the key pressed.
    FilterKeys(QMenu* menu, QComboBox* filters, const std::function<void(int slot)>& choose);

    const std::vector<QAction*>& actions() const { return actions_; }

  private:
    void follow();

    QMenu* menu_;
    QComboBox* filters_;
    std::vector<QAction*> actions_;
};
