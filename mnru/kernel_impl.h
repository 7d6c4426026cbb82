// Entry points that each kernel provides; internal to the processor.
#ifndef MNRU_KERNEL_IMPL_H
#define MNRU_KERNEL_IMPL_H

#include <cstddef>
#include <cstdint>

#include "mnru/kernel.h"

namespace mnru::detail {
struct fft_plan;
}

namespace mnru::detail {

// Gaussian values the kernels draw in one batch.
inline constexpr int GAUSS_BATCH = 64;

// Chains of a recursion that the kernels run at once, interleaved (seams.h).
inline constexpr int SEAM_PIECES = 4;
// Values of the DC removal that section_pieces_dc computes beside each value of its chains.
inline constexpr int SEAM_DC_PER_VALUE = 4;

// The Gaussian table in fixed point: entry * 2^20, exact (entries are
// multiples of 2^-20 in [-8, 8)), so eight of them sum exactly in 32 bits.
inline constexpr double GAUSS_FIXED_SCALE = 1048576.0;

// The filter's input sequence L in expanded form: e[4 q + t] = L[q + t] for
// t = 0 ... 3, so that any four consecutive values L[q ... q+3] are the
// aligned 32-byte vector at e + 4 q (its first half for 16-byte vectors).
// Each value is stored four times; the filter then never loads across a
// cache line, and the address of the values of tap k is linear in k.
// e must be 64-byte aligned.
// EXPANDED doubles per value of L.
inline constexpr int EXPANDED = 4;
struct expanded {
    double* e;
};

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
    // gain, runs it through the section into L[at + i] of dst,
    // and removes DC from input[i] in place. Updates every field of the
    // state it uses. at >= EXPANDED.
    void (*front)(front_state& st, const expanded& dst, std::ptrdiff_t at, double* input,
                  std::int32_t count);
    // out[n] = sum over k = 0 ... taps-1, from k = 0 up, of c[k] * L[at + n - k],
    // for n = 0 ... count-1, L read from src. at >= taps - 1. coefs holds each
    // c[k] EXPANDED times (coefs[EXPANDED k + t] = c[k]), 64-byte aligned.
    void (*fir)(const double* coefs, int taps, const expanded& src, std::ptrdiff_t at, double* out,
                std::int32_t count);
    // The parts of front, for a stream whose noise runs on several threads:
    // the Gaussian draws, gain and section into y[0 ... count-1] (table, index,
    // noise_gain, sos, sos_m0, sos_m1 used) ...
    void (*section)(front_state& st, double* y, std::int32_t count);
    // ... the vectors at 0 ... count-1 of dst from L[0 ... count + 2] in y, for the filter ...
    void (*expand)(const double* y, const expanded& dst, std::int32_t count);
    // ... and the DC removal of in, combined with the shaped noise:
    // out[i] = (signal_gain + noise[i]) * dc(in[i]) (prev_in, prev_out used).
    void (*dc_combine)(front_state& st, double signal_gain, const double* in, const double* noise,
                       double* out, std::int32_t count);
    // The same from 16-bit samples to 16-bit samples (rounded as to_sample does).
    void (*dc_combine_s16)(front_state& st, double signal_gain, const std::int16_t* in,
                           const double* noise, std::int16_t* out, std::int32_t count);
    // out[i] = (signal_gain + noise[i]) * x[i], as doubles or as rounded samples.
    void (*combine)(double signal_gain, const double* noise, const double* x, double* out,
                    std::int32_t count);
    void (*combine_s16)(double signal_gain, const double* noise, const double* x, std::int16_t* out,
                        std::int32_t count);
    // Sample conversions: out[i] = in[i]; out[i] = to_sample(in[i]).
    void (*from_s16)(const std::int16_t* in, double* out, std::size_t count);
    void (*to_s16)(const double* in, std::int16_t* out, std::size_t count);
    // Fills table[0 ... GAUSS_TABLE_SIZE-1] as build_gauss_table does, from
    // the uniform generator's state (started); leaves the state after the
    // last draw in state.
    void (*gauss_table)(float* table, std::uint32_t& state);
    // p[i] = the exp of the table's trials at a[i], for a[i] in [-8, 0].
    void (*gauss_exp)(const double* a, double* p, std::size_t count);
    // For outputs rounded to samples: lo[i] <= plain filter value at L[i] <= hi[i],
    // for i = 0 ... count-1, from the FFT (fft_filter.h); L[-(taps-1)] ... L[count-1]
    // must be readable (plain doubles, not expanded).
    void (*fft_fir)(const fft_plan& plan, const double* L, double* lo, double* hi,
                    std::int32_t count);
    // out[i] = to_sample((signal_gain + f) * dc(in[i])) where the bounds lo[i], hi[i] on the
    // filter value decide it; the others' places go to undecided[] and their dc(in[i]) to
    // undecided_x[] (count entries of room each), their out[i] to be set by the caller from
    // the plain filter value. Returns the number of those (prev_in, prev_out used).
    std::int32_t (*dc_combine_bounded)(front_state& st, double signal_gain, const double* in,
                                       const double* lo, const double* hi, std::int16_t* out,
                                       std::int32_t count, std::int32_t* undecided,
                                       double* undecided_x);
    std::int32_t (*dc_combine_bounded_s16)(front_state& st, double signal_gain,
                                           const std::int16_t* in, const double* lo,
                                           const double* hi, std::int16_t* out,
                                           std::int32_t count, std::int32_t* undecided,
                                           double* undecided_x);
    // front with the section's outputs into y[0 ... count-1] in a row (not expanded).
    void (*section_dc)(front_state& st, double* y, double* input, std::int32_t count);
    // The decision of dc_combine_bounded for x already DC-removed; the places handed
    // back are offset + i.
    std::int32_t (*combine_bounded)(double signal_gain, const double* lo, const double* hi,
                                    const double* x, std::int16_t* out, std::int32_t count,
                                    std::int32_t offset, std::int32_t* undecided,
                                    double* undecided_x);
    // The transform pair of fft_fir alone, in place on FFT_SIZE values (real and imaginary
    // parts): forward, times the spectrum, inverse; for the tests of its operations.
    void (*fft_convolve)(const fft_plan& plan, double* xr, double* xi);
    // section(st[k], y[k], count) for k = 0 ... SEAM_PIECES-1, the chains interleaved
    // (table, noise_gain and sos of st[0] for all).
    void (*section_pieces)(front_state* st, double* const* y, std::int32_t count);
    // section_pieces and the DC removal of x[0 ... n-1] in place (dc's prev_in and
    // prev_out used), in one loop: the same values as the two apart.
    void (*section_pieces_dc)(front_state* st, double* const* y, std::int32_t count,
                              front_state& dc, double* x, std::int32_t n);
};

extern const kernel_entries portable_kernel;
#if defined(MNRU_HAVE_AVX2_KERNEL)
extern const kernel_entries avx2_kernel;
#endif
#if defined(MNRU_HAVE_AVX512_KERNEL)
extern const kernel_entries avx512_kernel;
#endif

// The entries of kernel k (the portable ones if k is not supported here).
const kernel_entries& entries(kernel k);

// The kernel of the block entry MNRU_run and of filter_fir: a process-wide
// choice, best_kernel() unless a test changed it (use_kernel, test_seams.h).
const kernel_entries& active();

}  // namespace mnru::detail

#endif
