// The rounded path of a stream of the C interface, for the library's own
// layers: the channel path's 16-bit outputs take it without reaching into the
// stream.
#ifndef MNRU_ROUNDED_H
#define MNRU_ROUNDED_H

#include <cstddef>
#include <cstdint>

#include "talverno/talverno.h"

namespace mnru {

// The values talverno_process_f64 gives for in[0 ... count-1], each rounded as to_sample()
// does, into out as doubles (in == out allowed). Returns how many of them saturated.
std::uint64_t process_rounded(talverno_stream* st, const double* in, double* out,
                              std::size_t count);

}  // namespace mnru

#endif
