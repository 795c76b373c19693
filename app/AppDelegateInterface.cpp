// How the controller presents itself: run state, status bar, shortcuts, night mode.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>

#include <memory>

#include "app/AppDelegate.h"
#include "app/NightMode.h"
#include "app/PanelSnapshot.h"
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

namespace {

constexpr int kFolderFieldChars = 36;  // a folder path shows most of itself

}  // namespace

void AppDelegate::setupPreferencesPanel() {
    // A folder chooser beside the data folder; it only fills the field, Apply takes it over.
    folderChooser_ = [](QWidget* parent, const QString& start) {
        return QFileDialog::getExistingDirectory(parent, QStringLiteral("Choose the data folder"),
                                                 start);
    };
    auto* choose = new QPushButton(QStringLiteral("Choose…"));
    choose->setObjectName(QStringLiteral("but_choosefolder"));
    choose->setAccessibleName(QStringLiteral("Choose data folder"));
    choose->setToolTip(QStringLiteral("Pick the data folder in a file dialog"));
    choose->setAutoDefault(false);
    int row = 0;
    QFormLayout::ItemRole role{};
    prefs_->form_prefs->getWidgetPosition(prefs_->edit_fitspath, &row, &role);
    prefs_->form_prefs->removeWidget(prefs_->edit_fitspath);
    prefs_->edit_fitspath->setMinimumWidth(prefs_->edit_fitspath->fontMetrics().averageCharWidth() *
                                           kFolderFieldChars);
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(prefs_->edit_fitspath);
    folderRow->addWidget(choose);
    prefs_->form_prefs->setLayout(row, role, folderRow);
    connect(choose, &QPushButton::clicked, this, &AppDelegate::chooseDataFolder);

    // Cancel (or Escape) closes the panel and puts back what it showed when it opened.
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("but_cancel"));
    cancel->setAccessibleName(QStringLiteral("Cancel preferences"));
    cancel->setToolTip(QStringLiteral("Close the panel and forget the changes typed (Escape)"));
    cancel->setAutoDefault(false);
    prefs_->row_apply->insertWidget(prefs_->row_apply->indexOf(prefs_->but_apply), cancel);
    connect(cancel, &QPushButton::clicked, panel_preferences, &QDialog::reject);
    // The sub-window, white-balance, offset and gain fields act as soon as they are changed.
    new PanelSnapshot(panel_preferences,
                      {prefs_->edit_window, prefs_->chk_window, prefs_->edit_wbred,
                       prefs_->edit_wblue, prefs_->edit_offset, prefs_->edit_gain});
}

void AppDelegate::chooseDataFolder() {
    const QString chosen = folderChooser_(panel_preferences, prefs_->edit_fitspath->text());
    if (chosen.isEmpty()) return;
    prefs_->edit_fitspath->setText(chosen);
    prefs_->edit_fitspath->setModified(true);
}
