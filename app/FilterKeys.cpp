/*
 * Adds nine menu actions with shortcuts Ctrl+1 to Ctrl+9, each calling `choose` with its slot.
 * follow() keeps their visibility, enabled state and text in step with the filter combo's entries.
 * It runs once at construction and again on every change to the combo's model. The object is
 * parented to the menu, so it is deleted with it.
 */
#include "app/FilterKeys.h"

#include <QAbstractItemModel>
#include <QAction>
#include <QComboBox>
#include <QKeySequence>
#include <QMenu>

FilterKeys::FilterKeys(QMenu* menu, QComboBox* filters, const std::function<void(int slot)>& choose)
    : QObject(menu), menu_(menu), filters_(filters) {
    for (int slot = 0; slot < kKeys; ++slot) {
        QAction* action = menu->addAction(QString());
        action->setObjectName(QStringLiteral("menu_filter%1").arg(slot + 1));
        // Key_1 to Key_9 are consecutive codes, so slot 0 gives Ctrl+1 and slot 8 gives Ctrl+9.
        action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + slot)));
        connect(action, &QAction::triggered, this, [choose, slot] { choose(slot); });
        actions_.push_back(action);
    }
    // The wheel's menu is filled at device start-up and may change afterwards.
    QAbstractItemModel* model = filters->model();
    // Both signals share one signature, so a single loop connects them.
    for (auto change : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(model, change, this, &FilterKeys::follow);
    connect(model, &QAbstractItemModel::dataChanged, this, &FilterKeys::follow);
    connect(model, &QAbstractItemModel::modelReset, this, &FilterKeys::follow);
    // Syncs once now, since the combo may already hold items.
    follow();
}

void FilterKeys::follow() {
    const int count = filters_->count();
    for (int slot = 0; slot < kKeys; ++slot) {
        QAction* action = actions_[size_t(slot)];
        const bool present = slot < count;
        // Slots past the end are hidden and disabled so their shortcuts do nothing. With 5
        // filters, Ctrl+6 to Ctrl+9 are inert.
        action->setVisible(present);
        action->setEnabled(present);
        if (present)
            action->setText(
                QStringLiteral("Filter %1: %2").arg(slot + 1).arg(filters_->itemText(slot)));
    }
    // With no filters at all, the whole submenu is greyed out.
    menu_->menuAction()->setEnabled(count > 0);
}
