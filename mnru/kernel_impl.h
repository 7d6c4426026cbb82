// Entry points that each kernel provides; internal to the processor.
#ifndef MNRU_KERNEL_IMPL_H
#define MNRU_KERNEL_IMPL_H

#include <cstdint>

#include "mnru/kernel.h"

namespace mnru::detail {

// Number of Gaussian values one jump-ahead table covers.
inline constexpr int GAUSS_BATCH = 256;

// The Gaussian table in fixed point: entry * 2^20, exact (entries are
// multiples of 2^-20 in [-8, 8)), so eight of them sum exactly in 32 bits.
inline constexpr double GAUSS_FIXED_SCALE = 1048576.0;

// State shared between the noise front end and its caller for one block.
struct front_state {
    const std::int32_t* table;  // GAUSS_TABLE_SIZE entries, fixed point
    std::uint32_t index;        // index generator state, 0 ... 2^24 - 1
    double noise_gain;
    const double* sos;         // b0, b1, b2, a0, a1, a2
    double sos_m0, sos_m1;     // section memory
    double prev_in, prev_out;  // DC-removal memory
};

struct kernel_entries {
    // For i = 0 ... count-1: draws a Gaussian value, scales it by the noise
    // gain, runs it through the section into shaped[i], and removes DC from
    // input[i] in place. Updates every field of the state it uses.
    void (*front)(front_state& st, double* shaped, double* input, std::int32_t count);
    // out[n] = sum over k = 0 ... taps-1, from k = 0 up, of coefs[k] * lin[taps-1+n-k],
    // for n = 0 ... count-1. lin holds taps-1 history values and then the block.
    void (*fir)(const double* coefs, int taps, const double* lin, double* out, std::int32_t count);
};

extern const kernel_entries portable_kernel;
#if defined(MNRU_HAVE_AVX2_KERNEL)
extern const kernel_entries avx2_kernel;
#endif

// The entries of kernel k (the portable ones if k is not supported here).
const kernel_entries& entries(kernel k);

// The kernel of MNRU_run and filter_fir.
const kernel_entries& active();

}  // namespace mnru::detail

#endif
