// Modulated-noise processor: public interface.
//
// One record per stream, one entry function. The caller owns the record and
// drives it with OP_INIT (first block), OP_PROCESS (every later block) and
// OP_RELEASE (once at the end). Filter memories and noise state carry over
// from block to block, so the result does not depend on how a stream is cut.
#ifndef MNRU_MNRU_H
#define MNRU_MNRU_H

#include <cstdint>

#include "mnru/rules.h"

// Operation codes of MNRU_run.
inline constexpr std::int8_t OP_INIT = 1;      // initialise, then process the block
inline constexpr std::int8_t OP_PROCESS = 0;   // process the block (any value but 1 and -1)
inline constexpr std::int8_t OP_RELEASE = -1;  // free everything; nothing is processed

// The mode values and the table size, for the callers of this entry.
using mnru::GAUSS_TABLE_SIZE;
using mnru::MODE_MODULATED;
using mnru::MODE_NOISE;
using mnru::MODE_SIGNAL;

// Per-stream record. Create it with `noise` and `gauss_table` null; no other
// field needs a value before OP_INIT. Do not change fields while active.
struct MNRU_context {
    std::int32_t seed;           // seed given at OP_INIT, stored only
    double signal_gain;          // 1.0 or 0.0, set at OP_INIT
    double noise_gain;           // mnru::noise_gain(Q) or 0.0, set at OP_INIT
    double* noise;               // the block's shaped noise (first block's count)
    double prev_in;              // DC-removal memory: previous input value
    double prev_out;             // DC-removal memory: previous output value
    float* gauss_table;          // GAUSS_TABLE_SIZE Gaussian values, built on first draw
    std::uint8_t table_pending;  // 1: the next draw rebuilds the table
};

// Runs one step of the stream in `record`.
// op: OP_INIT, OP_RELEASE, or anything else for OP_PROCESS. input/output:
// `count` values each (not overlapping); in every mode but MODE_SIGNAL the
// input is overwritten with the DC-removed input. count must not exceed the
// count given at OP_INIT. seed is stored at OP_INIT; mode and q_db fix the
// gains at OP_INIT, and the mode of each call picks copy (MODE_SIGNAL) or
// the noise path for that call.
// Returns the record's noise buffer, or null after OP_RELEASE and when an
// allocation failed (the block is then not processed). Only one record may be
// active at a time (the filter buffers and generators are process-wide); not
// re-entrant. A second OP_INIT on an active record releases it first;
// OP_RELEASE on a released or never-initialised record frees nothing.
double* MNRU_run(std::int8_t op, MNRU_context* record, double* input, double* output,
                 std::int32_t count, std::int32_t seed, std::int8_t mode, double q_db);

#endif
