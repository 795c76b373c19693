// How the controller presents itself: run state, status bar, shortcuts, night mode.
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>

#include <memory>

#include "app/AppDelegate.h"
#include "app/NightMode.h"
#include "app/RunControls.h"
#include "app/RunStatus.h"
#include "app/TemperatureGraph.h"
#include "ui_MainWindow.h"
#include "ui_PreferencesPanel.h"

void AppDelegate::setupRunDisplay() {
    runStatus_ = new RunStatus(window->statusBar());
    tempGraph_ = new TemperatureGraph(ui_->box_status);
    ui_->form_status->addRow(tempGraph_);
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

    // Keys for the run buttons and the reticle, and night mode, in a menu of their own.
    QMenu* camera = window->menuBar()->addMenu(QStringLiteral("&Camera"));
    camera->setObjectName(QStringLiteral("menu_camera"));
    QAction* expose = camera->addAction(QStringLiteral("Start or stop an exposure"));
    expose->setShortcut(QKeySequence(Qt::Key_F5));
    connect(expose, &QAction::triggered, ui_->but_image, &QPushButton::click);
    QAction* video = camera->addAction(QStringLiteral("Start or stop video"));
    video->setShortcut(QKeySequence(Qt::Key_F6));
    connect(video, &QAction::triggered, ui_->but_video, &QPushButton::click);
    QAction* reticle = camera->addAction(QStringLiteral("Show or hide the reticle"));
    reticle->setShortcut(QKeySequence(QStringLiteral("Ctrl+R")));
    connect(reticle, &QAction::triggered, ui_->chk_reticle, &QCheckBox::click);
    runControls_->setShortcutTexts(QStringLiteral("F5"), QStringLiteral("F6"));
    ui_->chk_reticle->setToolTip(QStringLiteral("Show the reticle (Ctrl+R)"));
    QAction* night = camera->addAction(QStringLiteral("Night mode (red on black)"));
    night->setObjectName(QStringLiteral("menu_night"));
    night->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+N")));
    night->setCheckable(true);
    night->setChecked(NightMode::stored());
    NightMode::apply(night->isChecked());
    connect(night, &QAction::toggled, this, [](bool on) {
        NightMode::apply(on);
        NightMode::store(on);
    });
}
