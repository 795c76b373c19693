// The thermo-electric cooler of a simulated sensor.
//
// The sensor sits a little above ambient from its own electronics. With the cooler on, a
// regulator sets the power from the distance to the target, and the sensor follows the
// temperature that power can hold with a time constant of some seconds, so a cooled
// camera reaches its set-point over tens of seconds. Time is passed in, so the model is
// plain arithmetic.
#pragma once

#include <chrono>

namespace kolvisim {

class Cooler {
  public:
    using Clock = std::chrono::steady_clock;

    Cooler(double ambient, bool present, Clock::time_point now);

    void setTarget(double degrees, Clock::time_point now);
    void setOn(bool on, Clock::time_point now);
    double temperature(Clock::time_point now);  // degrees Celsius
    double power(Clock::time_point now);        // percent
    double target() const { return target_; }
    bool on() const { return on_; }

  private:
    double ambient_;
    bool present_;
    bool on_ = false;
    double target_ = 0.0;
    double temperature_;
    double power_ = 0.0;
    Clock::time_point last_;

    void advance(Clock::time_point now);
    double regulatedPower() const;
};

}  // namespace kolvisim
