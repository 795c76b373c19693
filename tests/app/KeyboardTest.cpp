// The program used from the keyboard and on a laptop screen: shortcuts in the menus and tool
// tips, filters by number, the Tab order, tool tips, and a window that fits 1280x800.
#include <QAction>
#include <QMenu>
#include <QScrollArea>
#include <QTest>

#include <algorithm>

#include "AppFixture.h"
#include "devices/Tevra.h"

namespace {

// A 1280x800 screen less a title bar and a desktop panel.
constexpr QSize kLaptopScreen(1280, 740);

// Fixture with a seven-slot filter wheel; the main window is made active because key sequences go
// to whatever has the focus.
class Keyboard : public AppFixture {
  protected:
    // Wheel configuration for the simulated device.
    const char* wheels() const override { return "slots=7,position=2,move_ms=50,slot_ms=10"; }
    void SetUp() override {
        AppFixture::SetUp();
        startUp();
        app->mainWindow()->activateWindow();
        // Qt window shortcuts fire only in the active window, so the test waits for activation
        // before any key is pressed.
        ASSERT_TRUE(QTest::qWaitForWindowActive(app->mainWindow()));
    }
    // Null when the main window has no QAction with that object name.
    QAction* action(const char* name) const { return app->mainWindow()->findChild<QAction*>(name); }
    // The keys as a user presses them, to whatever has the focus.
    void press(QKeySequence keys) const {
        // Falls back to the main window when no widget has the focus.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget()
                                                      : static_cast<QWidget*>(app->mainWindow());
        QTest::keySequence(target, keys);
    }
};

// The same fixture with no filter wheel attached.
class KeyboardWithoutWheel : public Keyboard {
  protected:
    const char* wheels() const override { return "none"; }
};

}  // namespace

TEST_F(Keyboard, FiltersByNumberAreNamedInTheMenuAndMoveTheWheel) {
    QComboBox* filters = find<QComboBox>("pop_filter");
    const QStringList names{"L", "R", "G", "B", "Ha", "OIII", "SII"};
    // Nine menu items with Ctrl+1 to Ctrl+9 exist, but only the first seven, one per slot, are
    // visible and named.
    for (int slot = 0; slot < 9; ++slot) {
        QAction* item = action(qPrintable(QStringLiteral("menu_filter%1").arg(slot + 1)));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->shortcut(), QKeySequence(QStringLiteral("Ctrl+%1").arg(slot + 1)));
        EXPECT_EQ(item->isVisible(), slot < names.size()) << slot;
        if (slot < names.size()) {
            EXPECT_EQ(item->text(), QStringLiteral("Filter %1: %2").arg(slot + 1).arg(names[slot]));
        }
    }
    for (int key : {5, 1}) {
        press(QKeySequence(QStringLiteral("Ctrl+%1").arg(key)));
        // The wait requires the filter list to be enabled again and at the chosen index, and only
        // then is the wheel position compared.
        ASSERT_TRUE(waitFor(
            [&] { return filters->isEnabled() && filters->currentIndex() == key - 1; }, kWait));
        EXPECT_EQ(app->wheel()->curPos(), key - 1);
    }
    // Ctrl+9 has no filter behind it, so the list stays enabled and on index 0, where Ctrl+1 left
    // it.
    press(QKeySequence(QStringLiteral("Ctrl+9")));  // no ninth filter: nothing moves
    EXPECT_TRUE(filters->isEnabled());
    EXPECT_EQ(filters->currentIndex(), 0);
}

TEST_F(KeyboardWithoutWheel, FilterMenuIsOff) {
    EXPECT_FALSE(action("menu_filter1")->isVisible());
    EXPECT_FALSE(app->mainWindow()->findChild<QMenu*>("menu_filter")->menuAction()->isEnabled());
}

TEST_F(Keyboard, ShortcutsAreInTheMenusAndTheToolTips) {
    struct Case {
        const char* item;
        const char* keys;
        const char* control;  // whose tool tip names the keys, if any
    };
    // A null item means there is no menu entry to check. A null control means no tool tip is
    // checked. The tool tip must contain the key text literally.
    const Case cases[] = {
        {nullptr, "F5", "but_image"},
        {nullptr, "F6", "but_video"},
        {nullptr, "Ctrl+R", "chk_reticle"},
        {"menu_filter1", "Ctrl+1", "pop_filter"},
        {"menu_preferences", "Ctrl+,", nullptr},
        {"menu_quit", "Ctrl+Q", nullptr},
    };
    for (const Case& c : cases) {
        if (c.item) {
            EXPECT_EQ(action(c.item)->shortcut(), QKeySequence(QString::fromLatin1(c.keys)));
        }
        if (c.control) {
            EXPECT_TRUE(find<QWidget>(c.control)->toolTip().contains(QLatin1String(c.keys)))
                << c.control;
        }
    }
    press(QKeySequence(QStringLiteral("Ctrl+,")));
    EXPECT_TRUE(app->preferencesPanel()->isVisible());
    QDialog* panel = app->preferencesPanel();
    panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
    // Ctrl+Q is sent to the preferences panel itself, not the main window; quitting is counted
    // through the fixture's quits counter.
    QTest::keySequence(panel, QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_TRUE(waitFor([this] { return quits > 0; }, kWait)) << "Ctrl+Q quits from the panel too";
}

TEST_F(Keyboard, EveryControlHasAToolTip) {
    for (QWidget* root : {static_cast<QWidget*>(app->configWindowWidget()),
                          static_cast<QWidget*>(app->mainWindow()),
                          static_cast<QWidget*>(app->preferencesPanel())}) {
        for (QWidget* control : root->findChildren<QWidget*>()) {
            // Line edits count even without Tab focus, so read-only fields still need a tool tip.
            const bool takesInput =
                (control->focusPolicy() & Qt::TabFocus) || qobject_cast<QLineEdit*>(control);
            if (takesInput) {
                EXPECT_FALSE(control->toolTip().isEmpty()) << control->objectName().toStdString();
            }
        }
    }
}

TEST_F(Keyboard, TabFollowsThePanelsTopDownAndPassesTheReadOuts) {
    QWidget* window = app->mainWindow();
    QWidget* side = window->findChild<QWidget*>("side_panels");
    ASSERT_NE(side, nullptr);
    find<QPushButton>("but_image")->setFocus();
    std::vector<QWidget*> visited{QApplication::focusWidget()};
    // Presses Tab at most 80 times and stops when the focus comes back to the starting button, so
    // visited holds one full round of the Tab order.
    for (int step = 0; step < 80; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (now == visited.front()) break;
        visited.push_back(now);
    }
    // Gives a widget's position in the Tab round, or visited.size() if Tab never reached it.
    const auto at = [&](const char* name) {
        return std::find(visited.begin(), visited.end(), find<QWidget>(name)) - visited.begin();
    };
    const char* const inOrder[] = {"but_image",     "but_video",   "edit_exptime", "pop_binning",
                                   "edit_loop",     "chk_loop",    "chk_fits",     "pop_filter",
                                   "but_calibrate", "chk_reticle", "chk_flipx",    "chk_flipy",
                                   "edit_object",   "edit_comment"};
    for (size_t i = 1; i < std::size(inOrder); ++i)
        EXPECT_LT(at(inOrder[i - 1]), at(inOrder[i])) << inOrder[i - 1] << " before " << inOrder[i];
    EXPECT_LT(at("edit_comment"), long(visited.size())) << "every control is reached";
    // Read-out fields must never take the focus: their position must equal visited.size().
    for (const char* readOut : {"edit_scale", "edit_fps", "edit_temp", "edit_cool"})
        EXPECT_EQ(at(readOut), long(visited.size())) << readOut << " is passed by";
    // Down the side panels, never back up.
    int top = -1;
    // For widgets inside the side panels, each bottom edge in side-panel coordinates must be at
    // least the highest seen so far. top starts at -1, so the first widget always passes.
    for (QWidget* widget : visited) {
        if (!side->isAncestorOf(widget)) continue;
        const int y = widget->mapTo(side, QPoint(0, widget->height() - 1)).y();
        EXPECT_GE(y, top) << widget->objectName().toStdString();
        top = std::max(top, y);
    }
}

TEST_F(Keyboard, WindowFitsALaptopScreenWithEveryControlUsable) {
    QWidget* window = app->mainWindow();
    // The smallest size the window accepts is the larger of its size hint and its minimum size.
    const QSize least = window->minimumSizeHint().expandedTo(window->minimumSize());
    EXPECT_LE(least.width(), kLaptopScreen.width());
    EXPECT_LE(least.height(), kLaptopScreen.height());
    window->resize(least);
    // The predicate is never true, so this only processes events for 50 ms while the layout
    // catches up with the resize.
    waitFor([] { return false; }, 50);  // the layout follows as events
    auto* scroll = window->findChild<QScrollArea*>("scroll_side");
    ASSERT_NE(scroll, nullptr);
    for (QWidget* control : scroll->widget()->findChildren<QWidget*>()) {
        if (!(control->focusPolicy() & Qt::TabFocus) || !control->isVisibleTo(window)) continue;
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_GE(control->width(), control->minimumSizeHint().width());
        const QPoint centre = control->mapTo(scroll->widget(), control->rect().center());
        // Margins of half the size plus one make the scroll area bring the whole control into
        // view, after which it must fit inside the viewport.
        scroll->ensureVisible(centre.x(), centre.y(), control->width() / 2 + 1,
                              control->height() / 2 + 1);
        const QRect shown(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(shown));
    }
}
