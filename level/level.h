// The active speech level meter: the level of the speech in a signal, over
// the time the speech is active, and the fraction of the time it is active
// (the activity factor), by the envelope-and-threshold method of P.56
// (method B).
//
// Per channel, the rectified signal is smoothed by two cascaded one-pole
// filters with a time constant of 0.03 s:
//   g = exp(-1 / (0.03 fs)),  p <- g p + (1 - g) |x|,  q <- g q + (1 - g) p.
// For each threshold c_j, a sample is active when q >= c_j at that sample or
// at one of the hangover (0.2 s, rounded to whole samples) samples before it;
// n_j counts the active samples. A_j = 10 log10(E / n_j), E the energy of the
// whole signal (every sample, active or not). The active level is the A at
// which A - 20 log10(c) equals the margin (15.9 dB); the activity is n / N
// there, N all samples.
//
// Values are in 16-bit scale (full scale 32768) inside; levels and
// thresholds are in dBov: 0 dBov is the power of a square wave at full
// scale, so dBov = 10 log10(power) - 20 log10(32768) and a full-scale sine
// is at -3.01 dBov.
//
// Thresholds: LEVEL_THRESHOLDS envelope values in geometric progression, one
// per 2 dB from -120 dBov to +10 dBov. With d_j = A_j - T_j - margin (T_j the
// threshold in dBov), the thresholds are scanned upward for the first j with
// d_j <= 0; the level is then interpolated linearly in dB between j - 1 and
// j: A = A_{j-1} + (A_j - A_{j-1}) d_{j-1} / (d_{j-1} - d_j), the point where
// the straight line through (d, A) of the two thresholds crosses d = 0. The
// activity is the one of that level: (E / N) / 10^(A / 10), at most 1, so
// that level and activity always agree with the energy.
//
// Edges, all reported, none replaced by a made-up value:
//   no_speech    no samples, only digital silence, or the margin is never
//                reached: a threshold that no sample reaches (n_j = 0) comes
//                before any d_j <= 0 (a lone click in silence, say);
//   below_range  d_0 <= 0, or no sample reaches even the lowest threshold
//                while the signal is not silent: the level is below about
//                -104 dBov (the lowest threshold plus the margin);
//   above_range  d_j > 0 at every threshold, the top one included: the
//                level is above about +26 dBov (only values far beyond full
//                scale get there).
//
// Several channels: each channel has its own envelope, counts and energy
// (P.56 measures one channel). A channel's result uses only its own; the
// combined result pools all samples of all channels: E the sum of the
// channels' energies, n_j the sum of their active counts, N frames times
// channels. Equal channels give the level of one; speech in one channel of
// two and silence in the other gives the level of that channel and half its
// activity.
//
// Results do not depend on how the frames are cut into calls: every channel
// is processed sample by sample in order, and its energy is summed in that
// order, so the same frames give the same bits however they come. A result
// can be taken at any time and the meter goes on counting after it.
#ifndef TALVERNO_LEVEL_LEVEL_H
#define TALVERNO_LEVEL_LEVEL_H

#include <cstddef>
#include <cstdint>

namespace talverno::level {

inline constexpr int LEVEL_THRESHOLDS = 66;
inline constexpr double LEVEL_LOWEST_DBOV = -120.0;  // the lowest threshold
inline constexpr double LEVEL_STEP_DB = 2.0;         // between neighbouring thresholds
inline constexpr double LEVEL_MARGIN_DB = 15.9;
inline constexpr double LEVEL_TIME_CONSTANT_S = 0.03;
inline constexpr double LEVEL_FULL_SCALE = 32768.0;  // 0 dBov, 16-bit scale
// 20 log10(32768): dBov = dB in 16-bit scale minus this.
inline constexpr double LEVEL_FULL_SCALE_DB = 90.30899869919435856;

// Threshold j in dBov, -120 + 2 j.
inline double level_threshold_dbov(int j) {
    return LEVEL_LOWEST_DBOV + LEVEL_STEP_DB * j;
}

// The hangover in samples at a rate: 0.2 s rounded to the nearest sample.
inline std::uint64_t level_hangover(unsigned rate) {
    return (std::uint64_t{rate} + 2) / 5;
}

enum class level_status { ok, no_speech, below_range, above_range };

struct level_result {
    level_status status;
    double level_dbov;  // NaN unless status is ok
    double activity;    // 0 ... 1; NaN unless status is ok
};

// One channel's state.
struct level_channel {
    double p, q;    // the two filters' states
    double energy;  // sum of x^2 so far
    int above;      // thresholds at or below q at the last sample (they are sorted)
    // Per threshold: the samples covered so far by a sample at or above it
    // and its hangover, counted up to `end` (which may lie beyond the samples
    // seen, a hangover still running), and one past the last covered sample.
    std::uint64_t count[LEVEL_THRESHOLDS];
    std::uint64_t end[LEVEL_THRESHOLDS];
};

struct level_meter {
    unsigned rate;
    unsigned channels;
    double g;                            // the filters' coefficient
    std::uint64_t hangover;              // samples
    std::uint64_t frames;                // frames seen
    double threshold[LEVEL_THRESHOLDS];  // in 16-bit scale
    level_channel* channel;              // `channels` entries, owned by the caller
};

// Sets up m for a rate (above 0) and a channel count (above 0), with
// `channel` pointing at room for `channels` entries; nothing is allocated.
void level_init(level_meter& m, unsigned rate, unsigned channels, level_channel* channel);

// Adds count frames of m.channels interleaved values (16-bit scale for the
// doubles, which must be finite).
void level_add_s16(level_meter& m, const std::int16_t* frames, std::size_t count);
void level_add_f64(level_meter& m, const double* frames, std::size_t count);

// The result of one channel (0 ... channels - 1), or of all channels pooled
// (any negative channel).
level_result level_measure(const level_meter& m, int channel);

}  // namespace talverno::level

#endif
