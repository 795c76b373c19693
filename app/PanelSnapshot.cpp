/*
 * Records the values of a dialog's line edits, check boxes and combo boxes each time the dialog is
 * shown, and writes them back when it is rejected. An event filter on the panel takes the snapshot
 * on Show, and the rejected signal triggers the restore. The object is a child of the panel and is
 * deleted with it.
 */
#include "app/PanelSnapshot.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QLineEdit>

#include <algorithm>

PanelSnapshot::PanelSnapshot(QDialog* panel, std::vector<QWidget*> actAtOnce)
    : QObject(panel), panel_(panel), actAtOnce_(std::move(actAtOnce)) {
    panel->installEventFilter(this);
    connect(panel, &QDialog::rejected, this, &PanelSnapshot::restore);
}

bool PanelSnapshot::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panel_ && event->type() == QEvent::Show) take();
    return QObject::eventFilter(watched, event);
}

void PanelSnapshot::take() {
    shown_.clear();
    // findChildren searches recursively, so controls inside nested group boxes are included;
    // controls listed as acting at once are skipped.
    for (QWidget* control : panel_->findChildren<QWidget*>()) {
        if (std::find(actAtOnce_.begin(), actAtOnce_.end(), control) != actAtOnce_.end()) continue;
        if (auto* field = qobject_cast<QLineEdit*>(control))
            shown_.emplace_back(field, field->text());
        else if (auto* box = qobject_cast<QCheckBox*>(control))
            shown_.emplace_back(box, box->isChecked());
        else if (auto* menu = qobject_cast<QComboBox*>(control))
            shown_.emplace_back(menu, menu->currentIndex());
    }
}

void PanelSnapshot::restore() {
    for (const auto& [control, value] : shown_) {
        if (auto* field = qobject_cast<QLineEdit*>(control)) {
            field->setText(value.toString());
            // Clearing the modified flag makes the restored text count as untouched.
            field->setModified(false);
        } else if (auto* box = qobject_cast<QCheckBox*>(control)) {
            box->setChecked(value.toBool());
        } else if (auto* menu = qobject_cast<QComboBox*>(control)) {
            menu->setCurrentIndex(value.toInt());
        }
    }
}
