// The oracle: a plain, literal form of the processor, its generators and its
// filter routines (delay-line shift, sums from k = 0, index arithmetic in
// double), with state of its own. The production code must agree with it to
// the bit. The plain build of the program links it in place of the library.
#ifndef TALVERNO_TESTS_PLAIN_MNRU_H
#define TALVERNO_TESTS_PLAIN_MNRU_H

#include <cstdint>

#include "mnru/mnru.h"

namespace plain {

float uniform_draw();
std::uint32_t index_draw();
// One Gaussian value; the first draw after OP_INIT (table_pending 1) makes the
// table, or leaves it null and pending when its memory cannot be had.
float gauss_noise(std::uint8_t& table_pending, float*& gauss_table);
void filter_sos(const double* input, double* output, std::int32_t count, const double* coefs,
                int order, double* memory);
void filter_fir(const double* input, double* output, std::int32_t count, const double* coefs,
                int taps, double* delay);

// Same contract as ::MNRU_run, on the oracle's own buffers and generators.
double* MNRU_run(std::int8_t op, MNRU_context* record, double* input, double* output,
                 std::int32_t count, std::int32_t seed, std::int8_t mode, double q_db);

// The oracle's generator states: uniform state, started flag, index state.
void generator_state(std::uint32_t& uniform_state, std::uint16_t& started, float& index_state);

}  // namespace plain

#endif
