// The value rules of samples: how a value becomes a 16-bit sample, when that
// saturates, and whether values are finite. Shared by the processor and the
// layers that write or check samples.
#ifndef MNRU_SAMPLES_H
#define MNRU_SAMPLES_H

#include <cstddef>
#include <cstdint>

namespace mnru {

// Rounds v half away from zero to a 16-bit sample, saturating at -32768 and
// 32767; NaN gives 0.
inline std::int16_t to_sample(double v) {
    // Adding 0.5 with the sign of v is the same as adding 0.5 when v > 0
    // and subtracting it otherwise (both zeros give 0), and clamping before
    // the truncation saturates as clamping after it would. Written without
    // branches: the signs of noisy values are unpredictable.
    double r = v + __builtin_copysign(0.5, v);
    r = r < 32767.0 ? r : 32767.0;  // a NaN becomes 32767 here ...
    r = r > -32768.0 ? r : -32768.0;
    const int sample = static_cast<int>(r);                 // truncates toward zero
    return static_cast<std::int16_t>(v == v ? sample : 0);  // ... and 0 here
}

// Whether every value of in is finite: x - x is +0 (all bits clear) for a
// finite x and NaN otherwise, so the values' differences or'ed bit by bit are
// 0 just when all are finite (a form the compiler vectorises).
inline bool all_finite(const double* in, std::size_t count) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double zero = in[i] - in[i];
        std::uint64_t b = 0;
        __builtin_memcpy(&b, &zero, sizeof b);
        bits |= b;
    }
    return bits == 0;
}

// Whether to_sample saturates v: v + copysign(0.5, v) at or beyond 32768 or -32769, v
// finite. (A value that only rounds to the limit, like 32767.2, does not.)
inline bool saturates(double v) {
    const double r = v + __builtin_copysign(0.5, v);
    return (r >= 32768.0 || r <= -32769.0) && v - v == 0.0;
}

}  // namespace mnru

#endif
