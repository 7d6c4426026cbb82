// Sample conversions of the program's block loop, vectorised where the
// processor allows it. The caller names the kernel (best_kernel() unless it
// has a reason for another); every kernel gives the same values.
#ifndef MNRU_CONVERT_H
#define MNRU_CONVERT_H

#include <cstddef>
#include <cstdint>

#include "mnru/kernel.h"

namespace mnru {

// out[i] = in[i]: 16-bit samples (in the machine's byte order) to doubles,
// on kernel k (portable if k is not supported here).
void samples_to_values(kernel k, const std::int16_t* in, double* out, std::size_t count);

// out[i] = to_sample(in[i]) (stream.h): rounded half away from zero,
// saturated, NaN as 0; on kernel k (portable if k is not supported here).
void values_to_samples(kernel k, const double* in, std::int16_t* out, std::size_t count);

}  // namespace mnru

#endif
