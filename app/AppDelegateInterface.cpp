// How the controller presents itself: run state, status bar, shortcuts, night mode.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>

#include "app/AppDelegate.h"
#include "app/RunControls.h"
#include "app/RunStatus.h"
#include "ui_MainWindow.h"
#include "ui_PreferencesPanel.h"

void AppDelegate::setupRunDisplay() {
    runStatus_ = new RunStatus(window->statusBar());
    // The binning menu and the sub-window cannot change while a run takes data.
    runControls_ = std::make_unique<RunControls>(
        ui_->but_image, ui_->but_video,
        std::vector<QWidget*>{ui_->pop_binning, prefs_->edit_window, prefs_->chk_window});
}
