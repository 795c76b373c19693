#include "app/Stretch.h"

#include <algorithm>
#include <array>
#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <limits>
#include <type_traits>

#include "support/TargetClones.h"

// Sums are kept exactly in 64-bit integers (for a 16-bit frame the sum of squares of
// 2^32 samples still fits), which gives the same statistics as summing in double
// wherever that is exact, and lets both passes vectorise; the passes are built for several
// ISAs (ASTRELLE_CLONES).

#if defined(__x86_64__) && defined(__GNUC__)
bool hasAvx512bw() {
    static const bool supported =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return supported;
}
#endif

namespace {

constexpr double kLowerSigmas = 3.0;
constexpr double kUpperSigmas = 5.0;

template <typename T>
struct Moments {
    T min;
    T max;
    uint64_t sum;
    uint64_t sumSquares;
    uint64_t atTop;  // samples at or above the top asked for
};

// 8-bit squares fit 32-bit lanes for this many samples, so the hot loop can stay narrow.
constexpr unsigned kBlock = 65536;

template <typename T>
using SquareSum = std::conditional_t<sizeof(T) == 1, uint32_t, uint64_t>;

template <typename T>
ASTRELLE_INLINE Moments<T> portableMoments(const T* samples, unsigned n, uint32_t top) {
    T lo = std::numeric_limits<T>::max();
    T hi = 0;
    uint64_t sum = 0;
    uint64_t sumSquares = 0;
    uint64_t atTop = 0;
    for (unsigned start = 0; start < n; start += kBlock) {
        const unsigned end = n - start < kBlock ? n : start + kBlock;
        uint32_t blockSum = 0;  // at most 65536 x 65535
        SquareSum<T> blockSquares = 0;
        uint32_t blockTop = 0;
        for (unsigned i = start; i < end; ++i) {
            const uint32_t v = samples[i];
            lo = v < lo ? T(v) : lo;
            hi = v > hi ? T(v) : hi;
            blockSum += v;
            blockSquares += SquareSum<T>(v) * v;
            blockTop += v >= top ? 1U : 0U;
        }
        sum += blockSum;
        sumSquares += blockSquares;
        atTop += blockTop;
    }
    return {lo, hi, sum, sumSquares, atTop};
}

// The -3 sigma / +5 sigma cuts, never beyond the frame's own extremes.
template <typename T>
StretchCuts automaticCuts(const Moments<T>& m, unsigned n) {
    T lo = m.min;
    T hi = m.max;
    const double mean = double(m.sum) / n;
    const double sigma = std::sqrt(double(m.sumSquares) / n - mean * mean);
    const double lowerCut = mean - kLowerSigmas * sigma;
    const double upperCut = mean + kUpperSigmas * sigma;
    // With n == 0 these are NaN and every comparison is false: no cut.
    if (lowerCut > lo) lo = T(lowerCut);
    if (hi > upperCut) hi = T(upperCut);
    return {lo, hi};
}

template <typename T>
ASTRELLE_INLINE T rescaled(int32_t v, T lo, T hi, float factor) {
    constexpr T top = std::numeric_limits<T>::max();
    const int32_t scaled = int32_t(float(v - int32_t(lo)) * factor);
    return v < lo ? T(0) : (v > hi ? top : T(scaled));
}

template <typename T>
ASTRELLE_INLINE void rescale(T* samples, unsigned n, T lo, T hi, float factor) {
    for (unsigned i = 0; i < n; ++i) samples[i] = rescaled<T>(samples[i], lo, hi, factor);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Hand-vectorised passes for CPUs with AVX-512BW: the compiler's own vectorisation of the
// 64-bit sums and of the rescale spends several instructions a sample, which makes these
// passes compute-bound on frames that sit in the cache. Same results, bit for bit.
#define STRETCH_AVX512 __attribute__((target("avx512f,avx512bw")))
// GCC 12 warns of the deliberately undefined vectors inside its own intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The samples the vectors left over, one at a time.
template <typename T>
void addSamples(Moments<T>& m, const T* samples, unsigned n, uint32_t top) {
    for (unsigned i = 0; i < n; ++i) {
        const T v = samples[i];
        m.min = std::min(m.min, v);
        m.max = std::max(m.max, v);
        m.sum += v;
        m.sumSquares += uint64_t(v) * v;
        m.atTop += v >= top ? 1 : 0;
    }
}

// Lanes reduced through memory, once a pass.
template <typename Lane>
STRETCH_AVX512 std::array<Lane, 64 / sizeof(Lane)> lanesOf(__m512i vector) {
    std::array<Lane, 64 / sizeof(Lane)> lanes{};
    _mm512_storeu_si512(lanes.data(), vector);
    return lanes;
}

STRETCH_AVX512 uint64_t sumLanes(__m512i vector) {
    uint64_t total = 0;
    for (const uint64_t lane : lanesOf<uint64_t>(vector)) total += lane;
    return total;
}

template <typename Lane>
STRETCH_AVX512 Lane minLane(__m512i vector) {
    const auto lanes = lanesOf<Lane>(vector);
    return *std::min_element(lanes.begin(), lanes.end());
}

template <typename Lane>
STRETCH_AVX512 Lane maxLane(__m512i vector) {
    const auto lanes = lanesOf<Lane>(vector);
    return *std::max_element(lanes.begin(), lanes.end());
}

// 16-bit samples, 32 at a time. Sums are taken of c = v - 32768 (a signed 16-bit number,
// so that vpmaddwd applies): c * c fits in 2^30, a pair of them in an unsigned 32-bit
// lane; the pair sums of c fit in a signed 32-bit lane for kPairBlock rounds. Then
// sum v = sum c + 32768 n and sum v^2 = sum c^2 + 65536 sum c + 2^30 n, exactly (mod 2^64,
// and the true values fit).
STRETCH_AVX512 Moments<uint16_t> moments16Avx512(const uint16_t* samples, unsigned n,
                                                 uint32_t top) {
    constexpr unsigned kLanes = 32;
    constexpr unsigned kPairBlock = 1U << 14;  // rounds: 2^14 x 2 x 32768 < 2^31
    const __m512i centre = _mm512_set1_epi16(int16_t(0x8000));
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512i topLane = _mm512_set1_epi16(int16_t(std::min<uint32_t>(top, 0xFFFF)));
    const bool countTop = top <= 0xFFFF;
    __m512i lo = _mm512_set1_epi16(-1);
    __m512i hi = _mm512_setzero_si512();
    __m512i centredSum = _mm512_setzero_si512();   // 8 signed 64-bit lanes
    __m512i squares = _mm512_setzero_si512();      // pairs added as 64-bit lanes
    __m512i squaresHigh = _mm512_setzero_si512();  // the odd pair of each 64-bit lane
    uint64_t atTop = 0;
    const unsigned vectorEnd = n - n % kLanes;
    for (unsigned start = 0; start < vectorEnd; start += kPairBlock * kLanes) {
        const unsigned end = std::min(vectorEnd, start + kPairBlock * kLanes);
        __m512i pairSum = _mm512_setzero_si512();
        for (unsigned i = start; i < end; i += kLanes) {
            const __m512i v = _mm512_loadu_si512(samples + i);
            lo = _mm512_min_epu16(lo, v);
            hi = _mm512_max_epu16(hi, v);
            atTop += unsigned(__builtin_popcountll(_mm512_cmpge_epu16_mask(v, topLane)));
            const __m512i c = _mm512_xor_si512(v, centre);
            pairSum = _mm512_add_epi32(pairSum, _mm512_madd_epi16(c, ones));
            const __m512i square = _mm512_madd_epi16(c, c);  // unsigned 32-bit lanes
            // As 64-bit lanes this adds low + 2^32 high; the high halves are kept apart
            // to take the surplus off again at the end.
            squares = _mm512_add_epi64(squares, square);
            squaresHigh = _mm512_add_epi64(squaresHigh, _mm512_srli_epi64(square, 32));
        }
        centredSum =
            _mm512_add_epi64(centredSum, _mm512_cvtepi32_epi64(_mm512_castsi512_si256(pairSum)));
        centredSum = _mm512_add_epi64(centredSum,
                                      _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(pairSum, 1)));
    }
    const uint64_t counted = vectorEnd;
    const uint64_t high = sumLanes(squaresHigh);
    const uint64_t centredSquares = sumLanes(squares) - (high << 32) + high;
    const uint64_t centred = sumLanes(centredSum);
    Moments<uint16_t> m{};
    m.min = minLane<uint16_t>(lo);
    m.max = maxLane<uint16_t>(hi);
    m.sum = centred + (counted << 15);
    m.sumSquares = centredSquares + (centred << 16) + (counted << 30);
    m.atTop = countTop ? atTop : 0;
    addSamples(m, samples + vectorEnd, n - vectorEnd, top);
    return m;
}

// 8-bit samples, 64 at a time: sums through vpsadbw, squares of the zero-extended 16-bit
// samples through vpmaddwd into 32-bit lanes that hold kSquareBlock rounds.
STRETCH_AVX512 Moments<uint8_t> moments8Avx512(const uint8_t* samples, unsigned n, uint32_t top) {
    constexpr unsigned kLanes = 64;
    constexpr unsigned kSquareBlock = 1U << 12;  // rounds: 2^12 x 2 x 2 x 255^2 < 2^31
    const __m512i zero = _mm512_setzero_si512();
    const __m512i topLane = _mm512_set1_epi8(char(std::min<uint32_t>(top, 0xFF)));
    const bool countTop = top <= 0xFF;
    __m512i lo = _mm512_set1_epi8(-1);
    __m512i hi = zero;
    __m512i sum = zero;      // 8 64-bit lanes
    __m512i squares = zero;  // 8 64-bit lanes
    uint64_t atTop = 0;
    const unsigned vectorEnd = n - n % kLanes;
    for (unsigned start = 0; start < vectorEnd; start += kSquareBlock * kLanes) {
        const unsigned end = std::min(vectorEnd, start + kSquareBlock * kLanes);
        __m512i blockSquares = zero;
        for (unsigned i = start; i < end; i += kLanes) {
            const __m512i v = _mm512_loadu_si512(samples + i);
            lo = _mm512_min_epu8(lo, v);
            hi = _mm512_max_epu8(hi, v);
            atTop += unsigned(__builtin_popcountll(_mm512_cmpge_epu8_mask(v, topLane)));
            sum = _mm512_add_epi64(sum, _mm512_sad_epu8(v, zero));
            const __m512i low = _mm512_unpacklo_epi8(v, zero);
            const __m512i high = _mm512_unpackhi_epi8(v, zero);
            blockSquares = _mm512_add_epi32(blockSquares, _mm512_madd_epi16(low, low));
            blockSquares = _mm512_add_epi32(blockSquares, _mm512_madd_epi16(high, high));
        }
        squares =
            _mm512_add_epi64(squares, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(blockSquares)));
        squares = _mm512_add_epi64(
            squares, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(blockSquares, 1)));
    }
    Moments<uint8_t> m{};
    m.min = minLane<uint8_t>(lo);
    m.max = maxLane<uint8_t>(hi);
    m.sum = sumLanes(sum);
    m.sumSquares = sumLanes(squares);
    m.atTop = countTop ? atTop : 0;
    addSamples(m, samples + vectorEnd, n - vectorEnd, top);
    return m;
}

// The rescale of 16-bit samples, 32 at a time, for lo <= hi. The offset v - lo is clamped
// to 0 below the range and to one past it above; the single-precision product of that is
// at least the top, which the saturating pack turns into the top, as asked for there.
STRETCH_AVX512 void rescale16Avx512(uint16_t* samples, unsigned n, uint16_t lo, uint16_t hi,
                                    float factor) {
    constexpr unsigned kLanes = 32;
    const __m512i low = _mm512_set1_epi16(int16_t(lo));
    // hi - lo + 1, which for the full range (no sample above it) may stand at 65535.
    const __m512i past = _mm512_set1_epi16(int16_t(std::min(unsigned(hi - lo) + 1, 0xFFFFU)));
    const __m512 scale = _mm512_set1_ps(factor);
    const __m512i zero = _mm512_setzero_si512();
    unsigned i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const __m512i v = _mm512_loadu_si512(samples + i);
        const __m512i offset = _mm512_min_epu16(_mm512_subs_epu16(v, low), past);
        // Widened within each 128-bit lane; the pack below restores the order.
        const __m512i first = _mm512_unpacklo_epi16(offset, zero);
        const __m512i second = _mm512_unpackhi_epi16(offset, zero);
        const __m512i a = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(first), scale));
        const __m512i b = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(second), scale));
        _mm512_storeu_si512(samples + i, _mm512_packus_epi32(a, b));
    }
    for (; i < n; ++i) samples[i] = rescaled<uint16_t>(samples[i], lo, hi, factor);
}
#pragma GCC diagnostic pop
#endif

template <typename T>
ASTRELLE_INLINE Moments<T> moments(const T* samples, unsigned n,
                                   uint32_t top = std::numeric_limits<T>::max()) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasAvx512bw()) {
        if constexpr (sizeof(T) == 2) return moments16Avx512(samples, n, top);
        if constexpr (sizeof(T) == 1) return moments8Avx512(samples, n, top);
    }
#endif
    return portableMoments(samples, n, top);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <>
ASTRELLE_INLINE void rescale<uint16_t>(uint16_t* samples, unsigned n, uint16_t lo, uint16_t hi,
                                       float factor) {
    if (hasAvx512bw() && lo <= hi) {
        rescale16Avx512(samples, n, lo, hi, factor);
        return;
    }
    for (unsigned i = 0; i < n; ++i) samples[i] = rescaled<uint16_t>(samples[i], lo, hi, factor);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// An 8-bit frame has only 256 values: where the CPU can look bytes up in a 256-entry
// table in registers, the rescale becomes a table look-up with the very same results.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void lookUp8(uint8_t* samples, unsigned n,
                                                                    const uint8_t* table) {
    constexpr unsigned kLanes = 64;
    const __m512i low0 = _mm512_loadu_si512(table);
    const __m512i low1 = _mm512_loadu_si512(table + kLanes);
    const __m512i high0 = _mm512_loadu_si512(table + 2 * kLanes);
    const __m512i high1 = _mm512_loadu_si512(table + 3 * kLanes);
    unsigned i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const __m512i index = _mm512_loadu_si512(samples + i);
        const __m512i low = _mm512_permutex2var_epi8(low0, index, low1);
        const __m512i high = _mm512_permutex2var_epi8(high0, index, high1);
        const __mmask64 upperHalf = _mm512_movepi8_mask(index);
        _mm512_storeu_si512(samples + i, _mm512_mask_blend_epi8(upperHalf, low, high));
    }
    for (; i < n; ++i) samples[i] = table[samples[i]];
}

bool canLookUp8() {
    static const bool supported =
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
    return supported;
}

template <>
ASTRELLE_INLINE void rescale<uint8_t>(uint8_t* samples, unsigned n, uint8_t lo, uint8_t hi,
                                      float factor) {
    if (!canLookUp8()) {
        for (unsigned i = 0; i < n; ++i) samples[i] = rescaled(samples[i], lo, hi, factor);
        return;
    }
    alignas(64) uint8_t table[256];
    for (int v = 0; v < 256; ++v) table[v] = rescaled<uint8_t>(v, lo, hi, factor);
    lookUp8(samples, n, table);
}
#endif

template <typename T>
float factorOf(StretchCuts cuts) {
    constexpr T top = std::numeric_limits<T>::max();
    return cuts.max <= cuts.min ? float(top) : float(top) / float(cuts.max - cuts.min);
}

// Cuts the user typed, within what the samples can hold.
template <typename T>
StretchCuts clamped(StretchCuts cuts) {
    constexpr unsigned top = std::numeric_limits<T>::max();
    return {uint16_t(std::min<unsigned>(cuts.min, top)),
            uint16_t(std::min<unsigned>(cuts.max, top))};
}

template <typename T>
ASTRELLE_INLINE StretchCuts stretch(T* samples, unsigned n) {
    const StretchCuts cuts = automaticCuts(moments(samples, n), n);
    rescale(samples, n, T(cuts.min), T(cuts.max), factorOf<T>(cuts));
    return cuts;
}

// Enough samples for a smooth histogram at a small cost (counting is a chain of dependent
// increments where the sky spans few values): every step-th sample of every
// step-th row.
constexpr unsigned kHistogramSamples = 1U << 16;
constexpr unsigned kHistogramBits = 16;  // one bin a value: the sky may span only a few

unsigned bitsOf(unsigned top) {
    unsigned bits = 0;
    while (bits < 32 && (top >> bits) != 0) ++bits;
    return bits;
}

void prepareLevels(unsigned top, FrameLevels* levels) {
    const unsigned bits = bitsOf(top);
    levels->top = top;
    levels->binShift = bits > kHistogramBits ? bits - kHistogramBits : 0;
    levels->histogram.assign((top >> levels->binShift) + 1, 0);
}

unsigned histogramStep(unsigned n) {
    unsigned step = 1;
    while (n / (uint64_t(step) * step) > kHistogramSamples) step *= 2;
    return step;
}

// Counts a subsample through `value` (sample index to the value binned), clamped into
// the last bin.
template <typename Value>
void fillHistogram(unsigned n, unsigned rowLength, Value value, FrameLevels* levels) {
    if (rowLength == 0 || rowLength > n) rowLength = n;
    const unsigned rows = rowLength == 0 ? 0 : n / rowLength;
    const unsigned step = histogramStep(n);
    const size_t last = levels->histogram.size() - 1;
    uint32_t* bins = levels->histogram.data();
    for (unsigned y = 0; y < rows; y += step) {
        const size_t row = size_t(y) * rowLength;
        for (unsigned x = 0; x < rowLength; x += step)
            ++bins[std::min<size_t>(value(row + x) >> levels->binShift, last)];
    }
}

template <typename T>
ASTRELLE_INLINE StretchCuts stretchWithLevels(T* samples, unsigned n, const StretchRequest& request,
                                              FrameLevels* levels) {
    const unsigned top = request.top != 0 ? request.top : std::numeric_limits<T>::max();
    const Moments<T> m = moments(samples, n, top);
    prepareLevels(top, levels);
    levels->automatic = automaticCuts(m, n);
    levels->saturated = m.atTop;
    fillHistogram(
        n, request.rowLength, [samples](size_t i) { return unsigned(samples[i]); }, levels);
    const StretchCuts cuts = request.manual ? clamped<T>(*request.manual) : levels->automatic;
    rescale(samples, n, T(cuts.min), T(cuts.max), factorOf<T>(cuts));
    return cuts;
}

constexpr uint32_t kColourTop = 255;

}  // namespace

ASTRELLE_CLONES StretchCuts stretch8(uint8_t* samples, unsigned n) {
    return stretch(samples, n);
}

ASTRELLE_CLONES StretchCuts stretch16(uint16_t* samples, unsigned n) {
    return stretch(samples, n);
}

ASTRELLE_CLONES StretchCuts stretch8(uint8_t* samples, unsigned n, const StretchRequest& request,
                                     FrameLevels* levels) {
    return stretchWithLevels(samples, n, request, levels);
}

ASTRELLE_CLONES StretchCuts stretch16(uint16_t* samples, unsigned n, const StretchRequest& request,
                                      FrameLevels* levels) {
    return stretchWithLevels(samples, n, request, levels);
}

StretchCuts stretchColour(uint8_t* rgb, unsigned pixels, const StretchRequest& request,
                          FrameLevels* levels) {
    Moments<uint8_t> m{std::numeric_limits<uint8_t>::max(), 0, 0, 0, 0};
    for (unsigned i = 0; i < pixels; ++i) {
        const uint8_t* pixel = rgb + size_t(i) * 3;
        const uint8_t y = luminanceOf(pixel);
        m.min = std::min(m.min, y);
        m.max = std::max(m.max, y);
        m.sum += y;
        m.sumSquares += uint32_t(y) * y;
        const bool full =
            pixel[0] == kColourTop || pixel[1] == kColourTop || pixel[2] == kColourTop;
        m.atTop += full ? 1 : 0;
    }
    prepareLevels(kColourTop, levels);
    levels->automatic = automaticCuts(m, pixels);
    levels->saturated = m.atTop;
    fillHistogram(
        pixels, request.rowLength, [rgb](size_t i) { return uint32_t(luminanceOf(rgb + i * 3)); },
        levels);
    const StretchCuts cuts = request.manual ? clamped<uint8_t>(*request.manual) : levels->automatic;
    rescale<uint8_t>(rgb, pixels * 3, uint8_t(cuts.min), uint8_t(cuts.max),
                     factorOf<uint8_t>(cuts));
    return cuts;
}
