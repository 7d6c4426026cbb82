// Sample conversions of the program's block loop, vectorised where the
// processor allows it.
#ifndef MNRU_CONVERT_H
#define MNRU_CONVERT_H

#include <cstddef>
#include <cstdint>

namespace mnru {

// out[i] = in[i]: 16-bit samples (in the machine's byte order) to doubles.
void samples_to_values(const std::int16_t* in, double* out, std::size_t count);

// out[i] = to_sample(in[i]) (stream.h): rounded half away from zero,
// saturated, NaN as 0.
void values_to_samples(const double* in, std::int16_t* out, std::size_t count);

}  // namespace mnru

#endif
