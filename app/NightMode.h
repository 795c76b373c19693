#pragma once

#include <QPalette>

// Red on black for every window of the program, notices included, so that eyes used to
// the dark stay so. Remembered between runs as "kel_nightMode".
class NightMode {
  public:
    static QPalette palette();
    // Sets the application's palette (every window, also those opened later).
    static void apply(bool on);
    static bool active();
    // The colour to draw with: in night mode a red as bright as `colour`, never too dim to
    // see on black; otherwise `colour` itself.
    static QColor tint(const QColor& colour);
    static bool stored();
    static void store(bool on);
};
