// The processor's constants and value rules, in one place for every layer:
// the mode values and letters, what Q is accepted, the noise gain of a Q,
// and the sizes and filter constants the front ends and tools rely on.
#ifndef MNRU_RULES_H
#define MNRU_RULES_H

#include <cstdint>

namespace mnru {

// Mode values, as the block entry MNRU_run takes them.
inline constexpr std::int8_t MODE_MODULATED = 1;  // x' * (1 + n)
inline constexpr std::int8_t MODE_NOISE = 0;      // x' * n
inline constexpr std::int8_t MODE_SIGNAL = -1;    // x, unchanged

// The rate in Hz the noise shaping filters are designed for: the rate of every stream.
inline constexpr unsigned PROCESSING_RATE = 48000;
// The noise gain at Q = 0 dB; the gain of Q is NOISE_GAIN_REF * 10^(-Q/20).
inline constexpr double NOISE_GAIN_REF = 3.0287;
// The pole of the DC removal d = x - prev_x + DC_POLE * prev_d.
inline constexpr double DC_POLE = 0.985;
// Entries of a Gaussian table.
inline constexpr int GAUSS_TABLE_SIZE = 8192;

// The mode of a letter: one of M, N, S in either case.
// Returns false (value unchanged) for any other character.
bool mode_of_letter(char letter, std::int8_t& value);

// The upper-case letter of a mode letter in either case ('m' -> 'M').
// Returns false (upper unchanged) for anything but M, N, S, m, n, s.
bool mode_letter_upper(char letter, char& upper);

// 10^y, correctly rounded to nearest (ties to even), subnormal results and
// overflow to infinity included; NaN for NaN. The same bits on every
// processor and C library.
double power_of_ten(double y);

// The noise gain of Q in dB: power_of_ten(q_db * -0.05) * NOISE_GAIN_REF,
// the product rounded as a double multiplication.
double noise_gain(double q_db);

// Whether Q in dB is accepted: Q and its noise gain are both finite. Every
// front end checks Q with this rule, in every mode.
bool q_valid(double q_db);

// Gains of a mode value and Q in dB: M 1 and noise_gain(q_db), N 0 and the
// same noise gain, S 1 and 0, any other value 0 and 0.
void mode_gains(std::int8_t mode, double q_db, double& signal_gain, double& noise_gain);

}  // namespace mnru

#endif
