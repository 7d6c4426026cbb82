// Gaussian noise generator.
//
// Two process-wide generators that start with the process and are never
// reset: a linear congruential uniform generator (used only while a Gaussian
// table is built) and an index generator that picks table entries.
#ifndef MNRU_NOISE_H
#define MNRU_NOISE_H

#include <cstdint>

namespace mnru {

// Next uniform value in [0, 1), a multiple of 2^-24.
float uniform_draw();

// Next table index draw, 0 ... 65535.
std::uint32_t index_draw();

// Next Gaussian value in [-32, 32): half the sum of eight table entries.
// When table_pending is 1 it first clears it and builds a new table of
// GAUSS_TABLE_SIZE values into gauss_table (which must not hold a table
// already: free it first). If that allocation fails, gauss_table stays null,
// table_pending stays 1 and the result is 0; the caller must check.
float gauss_noise(std::uint8_t& table_pending, float*& gauss_table);

// Fills `table` (GAUSS_TABLE_SIZE entries) from the uniform generator.
void build_gauss_table(float* table);

// The generators' state, for inspection.
struct generator_state {
    std::uint32_t uniform_state;
    std::uint16_t started;
    float index_state;
};
generator_state current_generator_state();

}  // namespace mnru

#endif
