// Generator internals shared with the processor's block path.
#ifndef MNRU_NOISE_STATE_H
#define MNRU_NOISE_STATE_H

#include <cstdint>

namespace mnru::detail {

// Index generator state, 0 ... 2^24 - 1, 12345 when the process starts.
extern std::uint32_t index_state;

// Builds the table if table_pending is 1 (clearing the flag); returns false
// when no table is there because its allocation failed.
bool ensure_table(std::uint8_t& table_pending, float*& gauss_table);

}  // namespace mnru::detail

#endif
