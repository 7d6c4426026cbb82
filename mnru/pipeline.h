// A stream's helper threads. The noise path (Gaussian values, high-pass
// section, speech-shape filter) does not depend on the input, so helpers
// compute it block by block ahead of the caller, which removes DC, combines
// and converts. For rounded outputs the helpers filter by FFT and leave
// bounds (fft_filter.h) that the caller decides each sample from. The values are those of the stream alone, bit for bit, for
// any number of threads and any cut into calls.
#ifndef MNRU_PIPELINE_H
#define MNRU_PIPELINE_H

#include <cstddef>
#include <cstdint>

namespace mnru {

struct stream;
struct pipeline;

// Most threads one stream may use, the caller's included.
inline constexpr int MAX_THREADS = 64;

// Threads that shorten a stream's calls, the caller's included: beyond them
// the one chain of the noise sets the pace, and more helpers only cost CPU
// time and hand-overs (docs/speed.md), so a stream asked for more uses these.
inline constexpr int USEFUL_THREADS = 4;

// Starts min(threads, USEFUL_THREADS) - 1 helpers (2 <= threads <= MAX_THREADS)
// for s, which must not have processed anything yet and must outlive them. Returns null and
// sets *error to TALVERNO_ERR_ALLOC or TALVERNO_ERR_THREAD_START on failure.
pipeline* pipeline_start(stream& s, int threads, int* error);

// Ends the helpers and frees everything; null is harmless.
void pipeline_stop(pipeline* p);

// A call of the stream: as stream_process_*_here, with the helpers.
void pipeline_process_f64(pipeline& p, const double* in, double* out, std::size_t count);
void pipeline_process_s16(pipeline& p, const std::int16_t* in, std::int16_t* out,
                          std::size_t count);
// As stream_process_rounded_here, with the helpers.
void pipeline_process_rounded(pipeline& p, const double* in, double* out, std::size_t count);

// Rounded samples the helpers' bounds left to the plain sum so far.
std::uint64_t pipeline_fallbacks(const pipeline& p);
// Rounded samples of the helpers' grid whose values saturated (stream_saturated).
std::uint64_t pipeline_saturated(const pipeline& p);

}  // namespace mnru

#endif
