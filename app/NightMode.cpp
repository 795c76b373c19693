/*
 * Switches the whole application between a red-on-black palette (plus a style sheet for field and
 * indicator frames) and the style's standard palette, and maps drawing colours to reds. apply sets
 * the palette, the sheet and the file-level flag that active and tint read. stored and store only
 * keep the choice in the preferences, so the caller must still call apply.
 */
#include "app/NightMode.h"

#include <QApplication>
#include <QStyle>

#include "support/Ypref.h"

namespace {

const QColor kBlack(0, 0, 0);
const QColor kDarkRed(40, 0, 0);
const QColor kMidRed(110, 0, 0);
const QColor kRed(220, 30, 30);
const QColor kDimRed(120, 20, 20);

bool activeNow = false;

// The style draws the frames of check boxes, radio buttons and text fields in a shade of the
// window colour, which on black is black: in the dark they get red frames (boxes filled
// red when on).
const char* const kFrameSheet =
    "QLineEdit { border: 1px solid rgb(110, 0, 0); padding: 1px; }"
    "QCheckBox::indicator, QRadioButton::indicator {"
    " width: 11px; height: 11px; border: 1px solid rgb(220, 30, 30); background: black; }"
    "QRadioButton::indicator { border-radius: 6px; }"
    "QCheckBox::indicator:checked, QRadioButton::indicator:checked {"
    " background: rgb(220, 30, 30); }"
    "QCheckBox::indicator:disabled, QRadioButton::indicator:disabled {"
    " border-color: rgb(120, 20, 20); }"
    "QCheckBox::indicator:checked:disabled, QRadioButton::indicator:checked:disabled {"
    " background: rgb(120, 20, 20); }";

}  // namespace

QPalette NightMode::palette() {
    QPalette p;
    // Active and Inactive get the same colours, so a window does not change its look when it loses
    // focus.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, kBlack);
        p.setColor(group, QPalette::WindowText, kRed);
        p.setColor(group, QPalette::Base, kBlack);
        p.setColor(group, QPalette::AlternateBase, kDarkRed);
        p.setColor(group, QPalette::Text, kRed);
        p.setColor(group, QPalette::Button, kDarkRed);
        p.setColor(group, QPalette::ButtonText, kRed);
        p.setColor(group, QPalette::BrightText, kRed);
        p.setColor(group, QPalette::Highlight, kMidRed);
        p.setColor(group, QPalette::HighlightedText, kBlack);
        p.setColor(group, QPalette::ToolTipBase, kBlack);
        p.setColor(group, QPalette::ToolTipText, kRed);
        p.setColor(group, QPalette::PlaceholderText, kDimRed);
        p.setColor(group, QPalette::Light, kMidRed);
        p.setColor(group, QPalette::Midlight, kDarkRed);
        p.setColor(group, QPalette::Mid, kMidRed);
        p.setColor(group, QPalette::Dark, kDarkRed);
        p.setColor(group, QPalette::Shadow, kBlack);
        p.setColor(group, QPalette::Link, kRed);
    }
    // In the Disabled group only the text and background roles are set; the other Disabled roles
    // keep QPalette's default values.
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, kDimRed);
    for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button})
        p.setColor(QPalette::Disabled, role, kBlack);
    return p;
}

void NightMode::apply(bool on) {
    activeNow = on;
    // Leaving night mode takes the style's standard palette rather than an earlier saved one. It
    // also replaces the whole application style sheet with an empty one.
    QApplication::setPalette(on ? palette() : QApplication::style()->standardPalette());
    qApp->setStyleSheet(on ? QString::fromLatin1(kFrameSheet) : QString());
}

bool NightMode::active() {
    return activeNow;
}

QColor NightMode::tint(const QColor& colour) {
    if (!activeNow) return colour;
    constexpr int kDimmest = 120;
    constexpr int kSpan = 255 - kDimmest;
    // Brightness comes from qGray and is mapped onto red from 120 to 255. Black gives 120, white
    // gives 255, and a grey of 128 gives 120 + 128*135/255 = 187; alpha is kept.
    return {kDimmest + qGray(colour.rgb()) * kSpan / 255, 0, 0, colour.alpha()};
}

bool NightMode::stored() {
    return YprefGetInt("kel_nightMode", 0, false) != 0;
}

void NightMode::store(bool on) {
    YprefPutInt("kel_nightMode", on ? 1 : 0, false);
}
