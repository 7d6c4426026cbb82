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

// talverno_process_f64 for values the caller has found all finite (NaN and infinities
// taken out already): the same outputs, without the stream's own look for them.
void process_finite_f64(talverno_stream* st, const double* in, double* out, std::size_t count);

// Of float32 outputs: the values beyond full scale (|v| > 32768), and those not finite.
struct float_counts {
    std::uint64_t clipped = 0;
    std::uint64_t nonfinite = 0;
};

// The values talverno_process_f64 gives for in[0 ... count-1], each as a float32 encoding
// holds it: float(v / 32768) * 32768, into out (in == out allowed), with their counts.
float_counts process_rounded_f32(talverno_stream* st, const double* in, double* out,
                                 std::size_t count);

}  // namespace mnru

#endif
