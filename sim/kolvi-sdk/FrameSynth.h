// Turns the light of a StarField into the samples a camera would read out.
//
// Everything that stays the same from frame to frame (the region, exposure time, gain,
// offset, temperature, white balance, flips) is folded once into two maps, the mean and
// the standard deviation of every sample; a frame then only draws noise around the mean,
// clips at the converter's top and packs the samples. So synthesis costs about one pass
// over the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SimConfig.h"
#include "StarField.h"

namespace kolvisim {

struct FrameSettings {
    Region region;
    int imageType = 2;  // KolviImageType
    bool flipX = false;
    bool flipY = false;
    double exposure = 0.0;  // seconds
    int gain = 0;
    int offset = 0;
    double temperature = 20.0;  // sensor, degrees Celsius
    int wbRed = 50;
    int wbBlue = 50;
};

class FrameSynth {
  public:
    explicit FrameSynth(const CameraSpec& model);

    static size_t bytesPerPixel(int imageType);
    static size_t frameBytes(const FrameSettings& settings);

    // Writes one frame of frameBytes(settings) bytes to `out` (no alignment needed).
    void synthesise(const FrameSettings& settings, unsigned char* out);

    // Changes the seeing (unbinned pixels) of the following frames.
    void setFwhm(double fwhm);

    // Electrons per ADU at a gain.
    double electronsPerAdu(int gain) const;

  private:
    CameraSpec model_;
    StarField field_;
    std::vector<float> mean_;   // ADU, bias included
    std::vector<float> sigma_;  // ADU
    FrameSettings cached_;
    bool valid_ = false;
    uint64_t frameNumber_ = 0;

    bool sameMaps(const FrameSettings& settings) const;
    void buildMaps(const FrameSettings& settings);
    void flipMaps(const FrameSettings& settings, int channels);
};

}  // namespace kolvisim
