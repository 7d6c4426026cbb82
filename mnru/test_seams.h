// Seams into the processor for the tests, benchmarks and fuzz targets: a
// replaceable allocation, the block entry's kernel choice and generators,
// and streams on a chosen kernel. The product itself never includes this
// header (only the files that define these functions do).
#ifndef MNRU_TEST_SEAMS_H
#define MNRU_TEST_SEAMS_H

#include <cstddef>
#include <cstdint>

#include "mnru/kernel.h"

struct talverno_stream;

namespace mnru {

struct stream;

// ---- allocation (allocation.cpp)

using calloc_function = void* (*)(std::size_t count, std::size_t size);

// Replaces the function behind zero_alloc (null restores std::calloc) and
// returns the previous one. It applies to every stream in the process at
// once; restore it before other code allocates again.
calloc_function set_calloc_function(calloc_function fn);

// ---- the block entry's process-wide state (mnru.cpp)

// The kernel of MNRU_run and filter_fir from now on (streams are not
// affected); returns false (and changes nothing) if it is not supported.
// Do not switch while a record is active.
bool use_kernel(kernel k);

// The process-wide generators that MNRU_run continues from record to record.
// Next uniform value in [0, 1), a multiple of 2^-24.
float uniform_draw();
// Next table index draw, 0 ... 65535.
std::uint32_t index_draw();
// Next Gaussian value in [-32, 32): half the sum of eight table entries.
// When table_pending is 1 it first clears it and builds a new table of
// GAUSS_TABLE_SIZE values into gauss_table (which must not hold a table
// already: free it with std::free first). If that allocation fails,
// gauss_table stays null, table_pending stays 1 and the result is 0.
float gauss_noise(std::uint8_t& table_pending, float*& gauss_table);
// Fills `table` (GAUSS_TABLE_SIZE entries) from the process-wide uniform generator.
void build_gauss_table(float* table);

// The process-wide generators' state, for inspection.
struct generator_state {
    std::uint32_t uniform_state;
    std::uint16_t started;
    float index_state;
};
generator_state current_generator_state();

// ---- the power of ten of the noise gain (rules.cpp)

namespace detail {
// The quick, fixed-point phase of power_of_ten alone, for 2^-60 <= |y| <= 324:
// true and the correctly rounded 10^y in result, or false when it cannot
// tell the rounding (power_of_ten then asks MPFR).
bool power_of_ten_quick(double y, double& result);
}  // namespace detail

// ---- streams (c_api.cpp)

// A stream of the C interface on a chosen kernel, created as talverno_create
// and talverno_create_threaded do (error may be null). (A stream's core:
// core_of, stream.h.)
talverno_stream* create_on_kernel(double q_db, char mode, std::uint32_t seed, kernel k, int* error,
                                  int threads = 1);

}  // namespace mnru

#endif
