/*
 * Synthesises camera frames. buildMaps folds star light from the StarField, dark current with hot
 * pixels, exposure, gain, bias and white balance into per-sample mean and sigma arrays, then
 * mirrors them as asked. synthesise rebuilds those maps only when sameMaps sees a relevant setting
 * change. Each frame then draws near-normal noise from sixteen shift-and-xor generators, clips it
 * at the converter's top and packs 8- or 16-bit samples. The seed depends on the camera seed and a
 * frame counter, so each frame differs yet a run repeats.
 */
#include "FrameSynth.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/TargetClones.h"

namespace kolvisim {
namespace {

// Image type codes. Any other value is treated as one byte per sample by bytesPerPixel and
// synthesise.
constexpr int kImageRGB24 = 1;
constexpr int kImageRaw16 = 2;

// Each gain unit is 0.1 dB. Gain 200 is therefore 20 dB, which divides electrons per ADU by 10.
constexpr double kGainDecibelsPerUnit = 0.1;
// Dark current doubles every 6 degrees from its 25-degree value. For example, at 13 degrees it is
// a quarter of that value.
constexpr double kDarkDoublingDegrees = 6.0;
constexpr double kDarkReferenceDegrees = 25.0;
// White-balance settings that leave the sensor's colours as they are: its blue pixels
// answer weakly, so neutral blue sits high.
constexpr double kNeutralRed = 52.0;
constexpr double kNeutralBlue = 95.0;
constexpr double kTemperatureStep = 0.5;  // degrees the maps may lag behind the sensor

// A 64-bit mixing function. It turns nearby inputs (seed + j, frame numbers) into unrelated
// states.
uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Noise comes from kLanes generators side by side, kBlock samples at a time: plain integer
// and float work on arrays, which the compiler runs in vector registers.
constexpr int kLanes = 16;
// Samples are handled in blocks of this size. The last block may be partial.
constexpr size_t kBlock = 1024;
// A standard deviate as the sum of four uniform 16-bit numbers, centred and scaled: close to
// normal (its tails end at 3.5 sigma), and no table to look up.
constexpr int64_t kUniformBits = 16;
constexpr uint64_t kUniformMask = (uint64_t{1} << kUniformBits) - 1;
constexpr int64_t kSumMean = 2 * int64_t{kUniformMask};  // four times (2^16 - 1) / 2
constexpr float kSumDeviation = 37837.23F;               // sqrt(4 (2^32 - 1) / 12)

// One 64-bit state per lane, advanced independently.
struct Generators {
    uint64_t state[kLanes];
};

Generators seeded(uint64_t seed) {
    Generators g{};
    // OR-ing in 1 keeps every state nonzero, because a zero state would stay zero under the
    // shift-xor steps.
    for (int j = 0; j < kLanes; ++j) g.state[j] = splitmix(seed + static_cast<uint64_t>(j)) | 1U;
    return g;
}

// The sample type and shift direction are template parameters, so the per-sample ternary is fixed
// at compile time. Noise for a whole block is always drawn, even for a final partial block, with
// lane j filling positions k + j.
template <typename Sample, bool kShiftLeft>
ASTRELLE_INLINE void drawAndPack(const float* mean, const float* sigma, size_t n, float top,
                                 int shift, Generators* gen, unsigned char* out) {
    float noise[kBlock];
    Sample packed[kBlock];
    for (size_t done = 0; done < n; done += kBlock) {
        for (size_t k = 0; k < kBlock; k += kLanes) {
            for (int j = 0; j < kLanes; ++j) {
                uint64_t x = gen->state[j];
                x ^= x >> 12;
                x ^= x << 25;
                x ^= x >> 27;
                gen->state[j] = x;
                const uint64_t r = x * 0x2545F4914F6CDD1DULL;
                // Adds the four 16-bit fields of the scrambled output, giving a value from 0 to 4
                // * 65535. Subtracting kSumMean centres it, and dividing by kSumDeviation gives
                // unit variance.
                const auto sum = static_cast<int64_t>(
                    (r & kUniformMask) + ((r >> kUniformBits) & kUniformMask) +
                    ((r >> 2 * kUniformBits) & kUniformMask) + (r >> 3 * kUniformBits));
                noise[k + static_cast<size_t>(j)] =
                    static_cast<float>(sum - kSumMean) * (1.0F / kSumDeviation);
            }
        }
        // Only `count` samples of a partial last block are combined and written.
        const size_t count = std::min(kBlock, n - done);
        const float* m = mean + done;
        const float* s = sigma + done;
        for (size_t i = 0; i < count; ++i) {
            float v = m[i] + s[i] * noise[i];
            // Clipped to 0..top. For a 12-bit converter, top is 4095.
            v = std::min(std::max(v, 0.0F), top);
            // v is never negative here, so adding a half and truncating rounds it.
            const auto q = static_cast<uint32_t>(v + 0.5F);  // NOLINT(bugprone-incorrect-roundings)
            // For a 12-bit converter, raw16 shifts left by 4, so 4095 becomes 65520. 8-bit output
            // shifts right by 4, so 4095 becomes 255.
            packed[i] = static_cast<Sample>(kShiftLeft ? (q << shift) : (q >> shift));
        }
        // memcpy from the local array is why `out` needs no alignment.
        std::memcpy(out + done * sizeof(Sample), packed, count * sizeof(Sample));
    }
}

// Draws every sample and packs it: 16-bit samples shifted left into the top bits, 8-bit
// ones shifted right from the converter's bits.
ASTRELLE_CLONES void emit16(const float* mean, const float* sigma, size_t n, float top, int shift,
                            uint64_t seed, unsigned char* out) {
    Generators gen = seeded(seed);
    drawAndPack<uint16_t, true>(mean, sigma, n, top, shift, &gen, out);
}

ASTRELLE_CLONES void emit8(const float* mean, const float* sigma, size_t n, float top, int shift,
                           uint64_t seed, unsigned char* out) {
    Generators gen = seeded(seed);
    drawAndPack<uint8_t, false>(mean, sigma, n, top, shift, &gen, out);
}

// Reverses pixel order within each row while keeping each pixel's channels in order, so BGR
// triplets stay BGR.
template <typename T>
void mirrorRows(std::vector<T>& map, int width, int height, int channels) {
    const size_t row = static_cast<size_t>(width) * channels;
    for (int y = 0; y < height; ++y) {
        T* p = map.data() + static_cast<size_t>(y) * row;
        for (int a = 0, b = width - 1; a < b; ++a, --b) {
            for (int c = 0; c < channels; ++c) std::swap(p[a * channels + c], p[b * channels + c]);
        }
    }
}

// Swaps whole rows, top with bottom. The middle row of an odd height stays in place.
template <typename T>
void mirrorColumns(std::vector<T>& map, int width, int height, int channels) {
    const size_t row = static_cast<size_t>(width) * channels;
    for (int a = 0, b = height - 1; a < b; ++a, --b) {
        std::swap_ranges(map.begin() + static_cast<std::ptrdiff_t>(a * row),
                         map.begin() + static_cast<std::ptrdiff_t>((a + 1) * row),
                         map.begin() + static_cast<std::ptrdiff_t>(b * row));
    }
}

}  // namespace

FrameSynth::FrameSynth(const CameraSpec& model) : model_(model), field_(model) {}

size_t FrameSynth::bytesPerPixel(int imageType) {
    switch (imageType) {
        case kImageRGB24:
            return 3;
        case kImageRaw16:
            return 2;
        default:
            return 1;
    }
}

// For example, a 640x480 RGB24 region gives 640 * 480 * 3 = 921600 bytes.
size_t FrameSynth::frameBytes(const FrameSettings& settings) {
    return static_cast<size_t>(settings.region.width) * settings.region.height *
           bytesPerPixel(settings.imageType);
}

double FrameSynth::electronsPerAdu(int gain) const {
    // At gain 0, the full well is spread over 2^bits ADU. For example, 20000 e- at 12 bits gives
    // about 4.88 e-/ADU.
    const double atLowestGain = model_.fullWell / std::ldexp(1.0, model_.bits);
    return atLowestGain / std::pow(10.0, gain * kGainDecibelsPerUnit / 20.0);
}

void FrameSynth::setFwhm(double fwhm) {
    // An unchanged seeing keeps both the star field and the cached maps.
    if (fwhm == model_.fwhm) return;
    model_.fwhm = fwhm;
    field_ = StarField(model_);  // the same stars: only their profiles change
    valid_ = false;
}

// Compares every setting that enters the maps. Temperature is compared within kTemperatureStep, so
// 20.0 to 20.4 reuses the maps while 20.5 rebuilds them.
bool FrameSynth::sameMaps(const FrameSettings& s) const {
    const FrameSettings& c = cached_;
    return valid_ && s.region.width == c.region.width && s.region.height == c.region.height &&
           s.region.bin == c.region.bin && s.region.startX == c.region.startX &&
           s.region.startY == c.region.startY && s.imageType == c.imageType && s.flipX == c.flipX &&
           s.flipY == c.flipY && s.exposure == c.exposure && s.gain == c.gain &&
           s.offset == c.offset && s.wbRed == c.wbRed && s.wbBlue == c.wbBlue &&
           std::fabs(s.temperature - c.temperature) < kTemperatureStep;
}

void FrameSynth::buildMaps(const FrameSettings& s) {
    // Mono sensors use one channel. Colour sensors use three channels for RGB24 and a single Bayer
    // channel for every other image type.
    const Layout layout = !model_.color                ? Layout::kMono
                          : s.imageType == kImageRGB24 ? Layout::kBGR
                                                       : Layout::kBayer;
    const int channels = layout == Layout::kBGR ? 3 : 1;
    const size_t pixels = static_cast<size_t>(s.region.width) * s.region.height;
    const size_t n = pixels * channels;
    // The maps are zeroed first, so a covered camera, which skips render, starts from no light.
    mean_.assign(n, 0.0F);
    sigma_.resize(n);
    // A capped telescope lets no light in; the sensor's own dark current and hot pixels stay.
    if (!model_.covered) field_.render(s.region, layout, mean_.data());

    const double darkPerPixel =
        model_.dark * std::pow(2.0, (s.temperature - kDarkReferenceDegrees) / kDarkDoublingDegrees);
    // Each hot pixel adds a multiple of the dark rate to every channel of that pixel. The pixel is
    // indexed within the region.
    for (const auto& [pixel, factor] : field_.hotPixelsIn(s.region)) {
        for (int c = 0; c < channels; ++c) mean_[pixel * channels + c] += factor * darkPerPixel;
    }
    // A binned pixel sums bin² photosites. For example, bin 2 gives four times the dark current
    // and four times the read-noise variance.
    const double area = static_cast<double>(s.region.bin) * s.region.bin;
    const double dark = darkPerPixel * area;
    const double readNoise2 = model_.readNoise * model_.readNoise * area;
    const double perAdu = 1.0 / electronsPerAdu(s.gain);
    // The offset counts in 12-bit units scaled to the converter. For example, offset 10 gives 40
    // ADU at 14 bits.
    const double bias = s.offset * std::ldexp(1.0, model_.bits - 12);
    double channelGain[3] = {1.0, 1.0, 1.0};
    // Index i % 3 selects B, G, R. Blue and red are scaled by their setting over the neutral
    // value, so wbBlue 95 gives 1.0 and the default 50 gives about 0.53. Green stays at 1.0.
    if (layout == Layout::kBGR) {
        channelGain[0] = s.wbBlue / kNeutralBlue;
        channelGain[2] = s.wbRed / kNeutralRed;
    }
    // The mean is (sky + dark) × exposure converted to ADU, plus bias. Sigma combines shot noise
    // and read noise in quadrature, without the bias.
    for (size_t i = 0; i < n; ++i) {
        const double electrons = (mean_[i] + dark) * s.exposure;
        const double k = perAdu * channelGain[i % channels];
        mean_[i] = static_cast<float>(electrons * k + bias);
        sigma_[i] = static_cast<float>(std::sqrt(electrons + readNoise2) * k);
    }
    // Mirroring happens after the arithmetic so that both maps move together. The cache is marked
    // valid only once the maps are complete.
    flipMaps(s, channels);
    cached_ = s;
    valid_ = true;
}

void FrameSynth::flipMaps(const FrameSettings& s, int channels) {
    if (s.flipX) {
        mirrorRows(mean_, s.region.width, s.region.height, channels);
        mirrorRows(sigma_, s.region.width, s.region.height, channels);
    }
    if (s.flipY) {
        mirrorColumns(mean_, s.region.width, s.region.height, channels);
        mirrorColumns(sigma_, s.region.width, s.region.height, channels);
    }
}

void FrameSynth::synthesise(const FrameSettings& s, unsigned char* out) {
    if (!sameMaps(s)) buildMaps(s);
    const size_t n = mean_.size();
    // The converter's largest value, 2^bits - 1.
    const float top = static_cast<float>(std::ldexp(1.0, model_.bits) - 1.0);
    // The pre-increment means the first frame uses counter 1. Each later frame gets a fresh seed.
    const uint64_t seed = splitmix(model_.seed * 0x100000001B3ULL + ++frameNumber_);
    if (s.imageType == kImageRaw16) {
        // Raw16 moves samples into the top bits. Every other type packs 8-bit samples taken from
        // the converter's high bits.
        emit16(mean_.data(), sigma_.data(), n, top, 16 - model_.bits, seed, out);
    } else {
        emit8(mean_.data(), sigma_.data(), n, top, model_.bits - 8, seed, out);
    }
}

}  // namespace kolvisim
