// The speech-shape filter by FFT (overlap-save), for outputs rounded to
// 16-bit samples. The FFT's values are not the plain sum's bit for bit; each
// comes with a proven bound E on its distance from the plain sum, and a
// sample is taken from it only when the samples at f - E and f + E agree
// (docs/fft_filter.md has the proof). Internal to the processor.
#ifndef MNRU_FFT_FILTER_H
#define MNRU_FFT_FILTER_H

#include <cstdint>

#include "mnru/p50_fir_table.h"

namespace mnru::detail {

// A radix-2 transform of FFT_SIZE points. Each segment gives FFT_SEGMENT
// outputs from FFT_SIZE high-pass values (the FIR_HISTORY before it too);
// two real segments go through one complex transform, FFT_PAIR outputs.
inline constexpr int FFT_LOG = 10;
inline constexpr int FFT_SIZE = 1 << FFT_LOG;
inline constexpr int FFT_SEGMENT = FFT_SIZE - (P50_TAPS - 1);
inline constexpr int FFT_PAIR = 2 * FFT_SEGMENT;
// The last stages work on groups of this many values, a group per lane.
inline constexpr int FFT_GROUP = 8;

// Everything the transform needs, built once (in long double) and shared.
struct fft_plan {
    // The twiddles of the stage of half-length h (h = 1, 2, 4 ... FFT_SIZE/2)
    // at [h, 2h): tw[h + i] = exp(-2 pi i' i / (2h)), rounded from long double.
    alignas(64) double twr[FFT_SIZE];
    alignas(64) double twi[FFT_SIZE];
    // The taps' spectrum divided by FFT_SIZE, in bit-reversed order (the order
    // the forward transform leaves its values in), each block of FFT_GROUP^2
    // values transposed as FFT_GROUP x FFT_GROUP (the order the last stages
    // work in): value j = B + FFT_GROUP g + e of that order is at B + FFT_GROUP e + g.
    alignas(64) double hr[FFT_SIZE];
    alignas(64) double hi[FFT_SIZE];
    // The bound on |FFT value - plain sum| of every output of one transform:
    // norm_factor * ||z||_2 + max_factor * max|z| + absolute, z the transform's input
    // (both segments); see docs/fft_filter.md. Inflated for the rounding of the
    // bound's own arithmetic and of f -/+ E.
    double norm_factor;
    double max_factor;
    double absolute;
    // The pieces, for the documentation and the benchmark.
    double mu;     // twiddles' error bound
    double eps_f;  // one transform's relative error bound
    double eps_h;  // the spectrum's error bound, relative to ||h||_1 / FFT_SIZE
    double h1;     // ||h||_1
};

// The plan of the speech-shape filter (built on first use, thread-safe; about 0.13 ms).
const fft_plan& p50_fft_plan();

// The plain filter value at L: sum over k = 0 ... P50_TAPS-1, from k = 0 up,
// of P50_FIR[k] * L[-k] (L[-256] ... L[0] must be readable), as the plain
// build computes it.
double exact_fir(const double* L);

// Values whose FFT values are used only below this magnitude (above it the
// bound's arithmetic could overflow); larger blocks take the plain sum.
inline constexpr double FFT_MAX_INPUT = 1e100;

}  // namespace mnru::detail

#endif
