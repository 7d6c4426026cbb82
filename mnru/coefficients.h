// Coefficient sets of the noise-shaping filters.
#ifndef MNRU_COEFFICIENTS_H
#define MNRU_COEFFICIENTS_H

#include <array>

#include "mnru/p50_fir_table.h"

namespace mnru {

// 115 Hz second-order Butterworth high-pass for 48 kHz (bilinear transform),
// in the order b0, b1, b2, a0, a1, a2. b1 is stored rounded to ten
// significant digits, so a constant input settles near 1e-6, not at 0.
inline constexpr std::array<double, 6> HP115_SOS = {
    0.9894120426128, -1.978824085, 0.9894120426128, 1.0, -1.9787119772419, 0.9789361932093,
};

}  // namespace mnru

#endif
