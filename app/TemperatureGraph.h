#pragma once

#include <QWidget>

#include <vector>

// The session's sensor temperature (°C) and cooler power (%) over time, drawn small: the
// temperature as a line on its own scale, the power as a second line on 0-100 %.
class TemperatureGraph : public QWidget {
    Q_OBJECT
  public:
    struct Sample {
        double seconds;  // since the first sample
        double temperature;
        double power;  // negative: the camera has no cooler
    };
    static constexpr size_t kMaxSamples = 2000;
    static constexpr double kNoPower = -1.0;  // the power of a camera without cooler

    explicit TemperatureGraph(QWidget* parent = nullptr);

    // `epochSeconds` is any steady count of seconds; the graph keeps it relative.
    void addSample(double epochSeconds, double temperature, double power);
    const std::vector<Sample>& samples() const { return samples_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<Sample> samples_;
    double first_ = 0.0;
};
