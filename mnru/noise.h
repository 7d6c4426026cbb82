// Gaussian noise generator.
//
// Two generators: a linear congruential uniform generator (used only while a
// Gaussian table is built) and an index generator that picks table entries.
// Each stream has its own pair; MNRU_run's process-wide pair lives with
// MNRU_run (mnru.cpp).
#ifndef MNRU_NOISE_H
#define MNRU_NOISE_H

#include <cstdint>

namespace mnru {

// State of a uniform generator: a linear congruential sequence of period
// 2^32. A generator that has not started takes 314159265 on its first draw.
struct uniform_generator {
    std::uint32_t state = 0;
    std::uint16_t started = 0;
};

// Index generator: s <- 253 s + 1 modulo 2^24, one cycle of 2^24 states.
inline constexpr std::uint32_t INDEX_START = 12345;
inline constexpr std::uint32_t UNIFORM_START = 314159265;

// Next uniform value of g in [0, 1), a multiple of 2^-24.
float uniform_draw(uniform_generator& g);

// Fills `table` (GAUSS_TABLE_SIZE entries) from the uniform generator g:
// trials of u = draw, x = 16 u - 8, v = draw until exp(-x*x/8) >= v, x the
// value. The first form on the kernel of MNRU_run, the second on kernel k;
// every kernel gives the same table and leaves g at the same state.
void build_gauss_table(float* table, uniform_generator& g);
namespace detail {
struct kernel_entries;
}
void build_gauss_table(float* table, uniform_generator& g, const detail::kernel_entries& k);

}  // namespace mnru

#endif
