/*
 * Turns the text typed into numeric fields and the sub-window field into values and user messages.
 * check parses the text, truncates integer fields, then applies the field's row of the limit
 * table: refusal at zero or below, refusal or clamping below the low limit, then clamping or
 * wrapping above the high one. show and every message use one number formatter, so a value reads
 * the same in the field and in the message. window turns three text forms into an origin and size,
 * then shrinks and shifts that to fit the sensor.
 */
#include "app/InputLimits.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// How each field's limits work: below `low` (or at it, when `lowRefused`) is refused when
// `refuseLow`, otherwise clamped; above `high` clamped, or wrapped to `low` when `wraps`.
struct Limit {
    const char* name;
    const char* unit;
    double low;
    double high;
    bool integer;
    bool refuseLow;   // values below `low` are refused rather than raised
    bool refuseZero;  // 0 and less are refused (exposure time)
    bool wraps;       // above `high` starts again at `low` (run numbers)
};

constexpr double kMinExposure = 0.000032;  // the camera's shortest, 32 µs
constexpr double kMaxExposure = 2000.0;
constexpr double kSecondsPerDay = 86400.0;

// Rows are indexed by the Field value, so their order must follow the enum exactly, from kExposure
// to kRunNumber; a new field needs its row at the same position.
const Limit& limit(InputLimits::Field field) {
    static const Limit table[] = {
        {"Exposure time", " s", kMinExposure, kMaxExposure, false, false, true, false},
        {"Gain", "", 0, 600, true, false, false, false},
        {"Offset", "", 0, 100, true, false, false, false},
        {"Set-point", " °C", -50, 30, false, false, false, false},
        {"White balance", "", 1, 99, true, false, false, false},
        {"Loop interval", " s", 0, kSecondsPerDay, false, false, false, false},
        {"Run number", "", 1, 9999, true, true, false, true},
    };
    return table[field];
}

// Integer fields are cut toward zero through qint64. Other fields use up to 8 significant digits
// in %g style, so the exposure minimum prints as 3.2e-05.
QString number(double value, bool integer) {
    return integer ? QString::number(qint64(value)) : QString::number(value, 'g', 8);
}

QString limitsText(const Limit& l) {
    return QStringLiteral("%1 to %2%3")
        .arg(number(l.low, l.integer), number(l.high, l.integer), QString::fromUtf8(l.unit));
}

}  // namespace

QString InputLimits::show(Field field, double value) {
    return number(value, limit(field).integer);
}

InputLimits::Checked InputLimits::check(Field field, const QString& text) {
    const Limit& l = limit(field);
    // strtod ignores anything after the number, so "12abc" reads as 12. "abc" leaves end at the
    // start and is refused just below.
    const QByteArray bytes = text.trimmed().toUtf8();
    char* end = nullptr;
    double typed = strtod(bytes.constData(), &end);
    const QString range = limitsText(l);
    // "inf" and "nan" parse as numbers but are refused here by isfinite.
    if (end == bytes.constData() || !std::isfinite(typed)) {
        return {std::nullopt, QStringLiteral("%1: \"%2\" is not a number (%3)")
                                  .arg(QString::fromUtf8(l.name), text, range)};
    }
    // Truncation comes before the limit tests. For the run number, "0.9" becomes 0 and is refused,
    // while "2.9" is taken as 2 with an empty message.
    if (l.integer) typed = std::trunc(typed);
    const QString typedText = number(typed, l.integer) + QString::fromUtf8(l.unit);
    // Only exposure time sets refuseZero. "0" is refused here, but 0.00001 passes and is raised to
    // 0.000032 by the next test.
    if (l.refuseZero && typed <= 0) {
        return {std::nullopt, QStringLiteral("%1 %2 refused: it must be more than 0 (%3)")
                                  .arg(QString::fromUtf8(l.name), typedText, range)};
    }
    if (typed < l.low) {
        if (l.refuseLow) {
            return {std::nullopt, QStringLiteral("%1 %2 refused: the limits are %3")
                                      .arg(QString::fromUtf8(l.name), typedText, range)};
        }
        return {l.low, QStringLiteral("%1 %2 is below the limits (%3): using %4")
                           .arg(QString::fromUtf8(l.name), typedText, range,
                                number(l.low, l.integer) + QString::fromUtf8(l.unit))};
    }
    // Example: run number 10000 wraps to 1, while gain 700 is clamped to 600.
    if (typed > l.high) {
        const double used = l.wraps ? l.low : l.high;
        return {used, QStringLiteral("%1 %2 is above the limits (%3): using %4")
                          .arg(QString::fromUtf8(l.name), typedText, range,
                               number(used, l.integer) + QString::fromUtf8(l.unit))};
    }
    return {typed, QString()};
}

const char* InputLimits::windowForms() {
    return "x1:x2 y1:y2 (columns and rows from 1), x y width height (from 0) or "
           "widthxheight such as 640x480 (centred)";
}

std::optional<InputLimits::Window> InputLimits::window(const QString& text, int sensorW,
                                                       int sensorH, QString* message) {
    static const QRegularExpression ranges(
        QStringLiteral(R"(^\s*(\d+)\s*:\s*(\d+)\s+(\d+)\s*:\s*(\d+)\s*$)"));
    static const QRegularExpression origin(
        QStringLiteral(R"(^\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*$)"));
    static const QRegularExpression size(QStringLiteral(R"(^\s*(\d+)\s*[xX×]\s*(\d+)\s*$)"));
    Window asked{};
    QRegularExpressionMatch m;
    const auto n = [&m](int i) { return m.captured(i).toInt(); };
    if ((m = ranges.match(text)).hasMatch()) {
        // Ranges are inclusive and 1-based: "1:640 1:480" gives x 0, y 0, w 640, h 480. A reversed
        // range such as "10:5" gives a width of -4 and is refused below.
        asked = {n(1) - 1, n(3) - 1, n(2) - n(1) + 1, n(4) - n(3) + 1};
    } else if ((m = origin.match(text)).hasMatch()) {
        asked = {n(1), n(2), n(3), n(4)};
    } else if ((m = size.match(text)).hasMatch()) {
        // Example: 640x480 on a 1920x1080 sensor gives x 640, y 300. A size larger than the sensor
        // gives a negative origin, which the clamps below correct.
        asked = {(sensorW - n(1)) / 2, (sensorH - n(2)) / 2, n(1), n(2)};
    } else {
        *message = QStringLiteral("Sub-window \"%1\" not understood: type %2")
                       .arg(text, QString::fromUtf8(windowForms()));
        return std::nullopt;
    }
    if (asked.w <= 0 || asked.h <= 0) {
        *message = QStringLiteral("Sub-window \"%1\" refused: it has no pixels").arg(text);
        return std::nullopt;
    }
    // The size is cut first so that sensorW - used.w is never negative and the clamp range stays
    // valid. The message is written only on refusal or when something changed; otherwise the
    // caller's text is left as it was.
    Window used = asked;
    used.w = std::min(asked.w, sensorW);
    used.h = std::min(asked.h, sensorH);
    used.x = std::clamp(asked.x, 0, sensorW - used.w);
    used.y = std::clamp(asked.y, 0, sensorH - used.h);
    // The result is reported in the 1-based range form: x 0 with w 640 prints as 1:640.
    if (used.x != asked.x || used.y != asked.y || used.w != asked.w || used.h != asked.h) {
        *message = QStringLiteral("Sub-window limited to the %1x%2 sensor: using %3:%4 %5:%6")
                       .arg(sensorW)
                       .arg(sensorH)
                       .arg(used.x + 1)
                       .arg(used.x + used.w)
                       .arg(used.y + 1)
                       .arg(used.y + used.h);
    }
    return used;
}
