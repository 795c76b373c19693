#include "Cooler.h"

#include <algorithm>
#include <cmath>

namespace kolvisim {
namespace {

constexpr double kSelfHeating = 3.0;    // degrees above ambient with the cooler off
constexpr double kMaxDelta = 40.0;      // degrees below that at full power
constexpr double kTimeConstant = 12.0;  // seconds
constexpr double kProportional = 12.0;  // percent power per degree above target
constexpr double kStep = 0.1;           // seconds per integration step
constexpr double kMaxCatchUp = 600.0;   // seconds simulated at most per query

}  // namespace

Cooler::Cooler(double ambient, bool present, Clock::time_point now)
    : ambient_(ambient), present_(present), temperature_(ambient + kSelfHeating), last_(now) {}

double Cooler::regulatedPower() const {
    if (!present_ || !on_) return 0.0;
    const double hold = (ambient_ + kSelfHeating - target_) / kMaxDelta * 100.0;
    return std::clamp(hold + kProportional * (temperature_ - target_), 0.0, 100.0);
}

void Cooler::advance(Clock::time_point now) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    if (elapsed <= 0.0) return;
    last_ = now;
    if (elapsed > kMaxCatchUp) {
        // Long idle: ten minutes settle the regulator as well as any longer time.
        elapsed = kMaxCatchUp;
    }
    while (elapsed > 0.0) {
        const double dt = std::min(kStep, elapsed);
        power_ = regulatedPower();
        const double settled = ambient_ + kSelfHeating - kMaxDelta * power_ / 100.0;
        temperature_ += (settled - temperature_) * (1.0 - std::exp(-dt / kTimeConstant));
        elapsed -= dt;
    }
}

void Cooler::setTarget(double degrees, Clock::time_point now) {
    advance(now);
    target_ = degrees;
}

void Cooler::setOn(bool on, Clock::time_point now) {
    advance(now);
    on_ = on;
}

double Cooler::temperature(Clock::time_point now) {
    advance(now);
    return temperature_;
}

double Cooler::power(Clock::time_point now) {
    advance(now);
    return power_;
}

}  // namespace kolvisim
