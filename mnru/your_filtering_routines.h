// The two filter routines that shape the noise.
#ifndef MNRU_YOUR_FILTERING_ROUTINES_H
#define MNRU_YOUR_FILTERING_ROUTINES_H

#include <cstdint>

namespace mnru {

// Second-order section, transposed direct form II, over `count` values.
// coefs: b0, b1, b2, a0, a1, a2 (a0 is not read, the set is normalised).
// order must be 2 (asserted in debug builds). memory: two doubles kept
// across calls, memory[1] the element added to the next output. input and
// output hold `count` values; output may be the same array as input.
void filter_sos(const double* input, double* output, std::int32_t count, const double* coefs,
                int order, double* memory);

// FIR filter over `count` values: y = sum of coefs[k] * delay[k], k = 0 up,
// after shifting the newest input into delay[0]. delay: `taps` doubles kept
// across calls. input and output hold `count` values and must not overlap.
void filter_fir(const double* input, double* output, std::int32_t count, const double* coefs,
                int taps, double* delay);

}  // namespace mnru

#endif
