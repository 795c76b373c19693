// How the controller presents itself: run state, status bar, shortcuts, night mode.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>

#include <memory>

#include "app/AppDelegate.h"
#include "app/RunControls.h"
#include "app/RunStatus.h"
#include "ui_MainWindow.h"
#include "ui_PreferencesPanel.h"

void AppDelegate::setupRunDisplay() {
    runStatus_ = new RunStatus(window->statusBar());
    // The loop interval has no device behind it: the status timer reads the field as it
    // stands, so only its limits are checked here.
    auto used = std::make_shared<double>(ui_->edit_loop->text().toDouble());
    connect(ui_->edit_loop, &QLineEdit::editingFinished, this, [this, used] {
        if (!ui_->edit_loop->isModified()) return;
        ui_->edit_loop->setModified(false);
        *used = limited(InputLimits::kLoopInterval, ui_->edit_loop, "loop interval", *used)
                    .value_or(*used);
    });
    // The binning menu and the sub-window cannot change while a run takes data.
    runControls_ = std::make_unique<RunControls>(
        ui_->but_image, ui_->but_video,
        std::vector<QWidget*>{ui_->pop_binning, prefs_->edit_window, prefs_->chk_window});
}
