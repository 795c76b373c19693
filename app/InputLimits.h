#pragma once

#include <QString>

#include <optional>

// What each numeric field accepts. A value outside its limits is clamped (or refused) and
// the user is told the value used and the limits in words.
class InputLimits {
  public:
    enum Field { kExposure, kGain, kOffset, kSetpoint, kWhiteBalance, kLoopInterval, kRunNumber };

    struct Checked {
        std::optional<double> value;  // none: refused, nothing changes
        QString message;              // empty when the text was taken as typed
    };

    // Checks the typed text of a field; a text that does not start with a number is refused.
    static Checked check(Field field, const QString& text);
    // The number written back into the field.
    static QString show(Field field, double value);

    struct Window {
        int x, y, w, h;
    };
    // The sub-window text: "x1:x2 y1:y2" (ranges from 1), "x y w h" (origin from 0), or
    // "WxH" (centred on the sensor), in unbinned pixels, limited to the sensor.
    static std::optional<Window> window(const QString& text, int sensorW, int sensorH,
                                        QString* message);
    static const char* windowForms();
};
