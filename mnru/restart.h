// A stream of the C interface started anew in its own memory, for the library's own layers:
// the plugins' channel path changes its settings while it runs without allocating.
#ifndef MNRU_RESTART_H
#define MNRU_RESTART_H

#include <cstdint>

#include "talverno/talverno.h"

namespace mnru {

// Starts st anew as talverno_create(q_db, mode, seed) would make it, in its own memory and on
// its kernel; allocates nothing. TALVERNO_ERR_MODE, _Q (st unchanged) or _THREADS (st has helpers).
int restart_stream(talverno_stream* st, double q_db, char mode, std::uint32_t seed);

}  // namespace mnru

#endif
