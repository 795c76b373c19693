// The controller on the keyboard and on a small screen: shortcuts, filters by number, the
// Tab order, tool tips, and the side panels in a scroll area.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/AppDelegate.h"
#include "app/FilterKeys.h"
#include "app/SidePanels.h"
#include "ui_ConfigWindow.h"
#include "ui_MainWindow.h"
#include "ui_PreferencesPanel.h"

namespace {

// What each control does, in words; where a key does the same, the key is named.
struct Tip {
    const char* control;
    const char* text;
};
constexpr Tip kTips[] = {
    {"edit_exptime", "Exposure time in seconds"},
    {"pop_binning", "Pixels added together, across and down"},
    {"edit_loop", "Seconds between the end of one exposure and the next in loop mode"},
    {"chk_loop", "Take exposures one after another"},
    {"chk_fits", "Save each exposure in the data folder"},
    {"pop_filter", "Filter in the beam (Ctrl+1 to Ctrl+9 choose by position)"},
    {"but_calibrate", "Turn the wheel to its home position to find the filters again"},
    {"chk_reticle", "Show the reticle (Ctrl+R)"},
    {"chk_flipx", "Mirror the image left-right"},
    {"chk_flipy", "Mirror the image top-bottom"},
    {"edit_scale", "Display cuts: the values shown as black and as white"},
    {"edit_fps", "Frames per second of the video"},
    {"edit_temp", "Sensor temperature in °C"},
    {"edit_cool", "Cooler power in per cent"},
    {"edit_object", "Name of the object, written into saved files"},
    {"edit_comment", "Comment written into saved files"},
    {"chk_autostart", "Start the devices as soon as the program starts"},
    {"edit_fitspath", "Folder where exposures are saved"},
    {"edit_setpoint", "Temperature in °C the cooler holds the sensor at"},
    {"chk_cooler", "Switch the cooler on or off"},
    {"pop_vbits", "Bits per pixel of video frames"},
    {"edit_offset", "Offset added to every pixel, 0 to 100"},
    {"edit_gain", "Gain of the camera, 0 to 600"},
    {"edit_run", "Number of the next saved file"},
    {"edit_window",
     "Part of the sensor to read: \"x1:x2 y1:y2\", \"x y width height\" or \"640x480\""},
    {"chk_window", "Read only the sub-window"},
    {"edit_wbred", "White balance of red, 1 to 99"},
    {"edit_wblue", "White balance of blue, 1 to 99"},
    {"but_apply", "Use these settings and close the panel"},
    {"edit_orvikhost", "Computer the devices are attached to; empty for this one"},
    {"but_startup", "Find the camera and the filter wheel and start"},
};

bool isControl(const QWidget* widget) {
    return (widget->focusPolicy() & Qt::TabFocus) != 0 || qobject_cast<const QLineEdit*>(widget);
}

// The controls under `layout` in the order the eye reads them: rows from the top, and
// within a row from the left.
void controlsInOrder(QLayout* layout, std::vector<QWidget*>* out) {
    std::vector<std::pair<std::pair<int, int>, QLayoutItem*>> items;
    const auto* form = qobject_cast<QFormLayout*>(layout);
    const auto* grid = qobject_cast<QGridLayout*>(layout);
    for (int i = 0; i < layout->count(); ++i) {
        int row = i;
        int column = 0;
        if (form) {
            QFormLayout::ItemRole role{};
            form->getItemPosition(i, &row, &role);
            column = role == QFormLayout::FieldRole ? 1 : 0;
        } else if (grid) {
            int rowSpan = 0;
            int columnSpan = 0;
            grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
        }
        items.push_back({{row, column}, layout->itemAt(i)});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : items) {
        QLayoutItem* item = entry.second;
        if (QLayout* inner = item->layout()) {
            controlsInOrder(inner, out);
        } else if (QWidget* widget = item->widget()) {
            if ((widget->focusPolicy() & Qt::TabFocus) != 0)
                out->push_back(widget);
            else if (widget->layout())
                controlsInOrder(widget->layout(), out);
        }
    }
}

// Read-outs can be selected to copy from, but Tab passes them by.
void readOutsOffTheTabChain(QWidget* root) {
    for (QLineEdit* field : root->findChildren<QLineEdit*>())
        if (field->isReadOnly()) field->setFocusPolicy(Qt::ClickFocus);
}

void tabInOrder(QLayout* layout) {
    std::vector<QWidget*> order;
    controlsInOrder(layout, &order);
    for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

void explainControls(QWidget* root) {
    for (QWidget* control : root->findChildren<QWidget*>()) {
        if (!isControl(control) || !control->toolTip().isEmpty()) continue;
        const auto tip = std::find_if(std::begin(kTips), std::end(kTips), [control](const Tip& t) {
            return control->objectName() == QLatin1String(t.control);
        });
        // A control without its own words at least says what it is.
        control->setToolTip(tip != std::end(kTips) ? QString::fromUtf8(tip->text)
                                                   : control->accessibleName());
    }
}

}  // namespace

void AppDelegate::setupKeyboard() {
    QMenu* filters = window->menuBar()->addMenu(QStringLiteral("&Filter"));
    filters->setObjectName(QStringLiteral("menu_filter"));
    new FilterKeys(filters, ui_->pop_filter, [this](int slot) {
        if (slot >= ui_->pop_filter->count() || !ui_->pop_filter->isEnabled()) return;
        ui_->pop_filter->setCurrentIndex(slot);
        action_filter(ui_->pop_filter);
    });
    ui_->menu_preferences->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    ui_->menu_quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    // Quitting works from every window of the program, the preferences panel included.
    ui_->menu_quit->setShortcutContext(Qt::ApplicationShortcut);

    placeSidePanels();
    for (QWidget* root : {static_cast<QWidget*>(window), static_cast<QWidget*>(panel_preferences),
                          static_cast<QWidget*>(configWindow)}) {
        readOutsOffTheTabChain(root);
        explainControls(root);
    }
    tabInOrder(ui_->layout_side);
    tabInOrder(panel_preferences->layout());
    tabInOrder(configWindow->layout());
}

void AppDelegate::placeSidePanels() {
    // The panels beside the image are taller than a laptop screen: they scroll, and the
    // window may be made as small as the image view allows.
    auto* side = new QWidget;
    side->setObjectName(QStringLiteral("side_panels"));
    ui_->layout_main->removeItem(ui_->layout_side);
    ui_->layout_side->setParent(nullptr);
    side->setLayout(ui_->layout_side);
    ui_->layout_main->addWidget(new SidePanels(side));
}
