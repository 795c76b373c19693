// The session graph of sensor temperature and cooler power.
#include <QImage>

#include <gtest/gtest.h>

#include "app/TemperatureGraph.h"

namespace {

// The graph is set to its preferred size and gets one sample per power value, one second apart
// from 100 s. The temperature is lowered before each call, so it reads 19.5, 19, and so on. The
// rendered widget is returned as an image, so tests can compare two drawings pixel for pixel.
QImage drawn(const std::vector<double>& powers) {
    TemperatureGraph graph;
    graph.resize(graph.sizeHint());
    double seconds = 100;
    double temperature = 20;
    for (double power : powers) graph.addSample(seconds++, temperature -= 0.5, power);
    return graph.grab().toImage();
}

}  // namespace

TEST(TemperatureGraph, KeepsTheWholeSessionRelativeToItsStart) {
    TemperatureGraph graph;
    constexpr double kStart = 1.7e9;
    // Three times kMaxSamples makes the graph thin its history. It must stay within the limit yet
    // keep more than half, and keep both the first and the latest sample.
    const size_t total = TemperatureGraph::kMaxSamples * 3;
    for (size_t i = 0; i < total; ++i) graph.addSample(kStart + double(i), -double(i) / 1000, 50);
    const std::vector<TemperatureGraph::Sample>& samples = graph.samples();
    ASSERT_LE(samples.size(), TemperatureGraph::kMaxSamples);
    EXPECT_GT(samples.size(), TemperatureGraph::kMaxSamples / 2);
    // Seconds are stored relative to the first sample at kStart, so the first reads 0 and the last
    // reads total - 1.
    EXPECT_DOUBLE_EQ(samples.front().seconds, 0.0) << "the start stays in view";
    EXPECT_DOUBLE_EQ(samples.back().seconds, double(total - 1)) << "the latest is kept";
    EXPECT_DOUBLE_EQ(samples.back().temperature, -double(total - 1) / 1000);
    for (size_t i = 1; i < samples.size(); ++i)
        ASSERT_LT(samples[i - 1].seconds, samples[i].seconds);
}

TEST(TemperatureGraph, DrawsTheTemperatureAndThePowerOfACooledCamera) {
    // Every sample carries kNoPower, so only the temperature line can differ from the empty graph.
    const std::vector<double> none(20, TemperatureGraph::kNoPower);
    std::vector<double> cooled(20);
    // Powers run from 10 to 86 in steps of 4.
    for (size_t i = 0; i < cooled.size(); ++i) cooled[i] = 10.0 + 4.0 * double(i);
    const QImage empty = drawn({});
    EXPECT_NE(drawn(none), empty) << "the temperature line";
    EXPECT_NE(drawn(cooled), drawn(none)) << "the power line";
}
