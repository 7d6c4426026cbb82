// The stream core: everything one stream of the processor uses, in one
// object. Streams share only constant tables, so any number of them run at
// once on any threads; the result of a stream does not depend on how it is
// cut into calls.
#ifndef MNRU_STREAM_H
#define MNRU_STREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mnru/coefficients.h"
#include "mnru/fft_filter.h"
#include "mnru/kernel.h"
#include "mnru/kernel_impl.h"
#include "mnru/noise.h"
#include "mnru/rules.h"
#include "mnru/samples.h"
#include "mnru/seams.h"

struct talverno_stream;

namespace mnru {

struct pipeline;
struct seam_window;

// Values the kernels process per call; longer calls are cut into chunks.
inline constexpr int STREAM_CHUNK = 512;
inline constexpr int FIR_HISTORY = P50_TAPS - 1;
// Values each copy of the filter's working buffer holds: the history and
// then several chunks, so that the history moves back only now and then.
inline constexpr int LIN_SPAN = FIR_HISTORY + 4 * STREAM_CHUNK;
// Values of a call of the unrounded path (the direct filter): the whole
// buffer after the history, so that the filter's calls are long.
inline constexpr int DIRECT_CHUNK = LIN_SPAN - FIR_HISTORY;
// Noise values a stream computes ahead for its rounded outputs: one pair
// of FFT segments.
inline constexpr int AHEAD = detail::FFT_PAIR;

// The speech-shape filter's taps, each EXPANDED times, as the kernels' fir
// takes them; 64-byte aligned.
const double* p50_expanded();

// Where a stream's generators start. Seed 0 is the sequence a fresh process
// starts from; the others are described at seed_start().
struct generator_start {
    std::uint32_t uniform;  // the uniform generator's state before its first draw
    std::uint32_t index;    // the index generator's state before its first draw
};
generator_start seed_start(std::uint32_t seed);

// The index generator's state after `draws` more draws from `state`.
std::uint32_t index_after(std::uint32_t state, std::int64_t draws);

namespace detail {
// The section's chain for piece_run (seams.h): the state is the generator's and the
// section's (the index state at a position follows from the window's start by
// jump-ahead); the Gaussian values do not depend on the audio.
struct section_chain {
    using state = front_state;
    const kernel_entries* kernel = nullptr;
    state base{};  // the true state at the window's first value

    state zero_at(std::int64_t p) const {
        state st = base;
        st.index = index_after(base.index, 8 * p);
        st.sos_m0 = 0.0;
        st.sos_m1 = 0.0;
        return st;
    }
    void run(state* st, double* const* dst, const std::int64_t*, std::int32_t n) const {
        kernel->section_pieces(st, dst, n);
    }
    void run_one(state& st, std::int64_t, double* dst, std::int32_t n) const {
        kernel->section(st, dst, n);
    }
    static bool same(const state& a, const state& b) {
        return a.index == b.index && std::memcmp(&a.sos_m0, &b.sos_m0, sizeof a.sos_m0) == 0 &&
               std::memcmp(&a.sos_m1, &b.sos_m1, sizeof a.sos_m1) == 0;
    }
};

}  // namespace detail

struct stream {
    const detail::kernel_entries* kernel;
    pipeline* threads;  // the stream's helper threads, or null: it runs on the caller's
    double signal_gain;
    double noise_gain;
    bool copy;  // mode S: the output is the input

    // Generators and the Gaussian table, built on the first noise draw.
    uniform_generator uniform;
    std::uint32_t index_state;
    bool table_built;

    // Input values that were not finite (NaN, infinity) and were taken as 0.
    std::uint64_t nonfinite;

    // Filter memories.
    double sos_m0, sos_m1;     // high-pass section, m1 added to the next output
    double prev_in, prev_out;  // DC removal

    // The speech-shape filter's linear working buffer L, expanded (see
    // detail::expanded): the FIR_HISTORY high-pass outputs before L[lin_at],
    // oldest first, then room for the next chunk's outputs.
    alignas(64) double lin[detail::EXPANDED * LIN_SPAN];
    std::int32_t lin_at;
    alignas(64) double x[DIRECT_CHUNK];      // the chunk's input, DC-removed in place
    alignas(64) double noise[DIRECT_CHUNK];  // the chunk's shaped noise
    alignas(64) std::int32_t gauss_fixed[GAUSS_TABLE_SIZE];  // the table in fixed point
    float gauss_table[GAUSS_TABLE_SIZE];

    // The rounded outputs' noise, computed ahead in blocks of AHEAD values.
    // ahead_y[ahead_cur] is the current block: the FIR_HISTORY high-pass
    // outputs before it, then its own; ahead_lo and ahead_hi bound its filter
    // values (by FFT); its values ahead_at ... AHEAD-1 are not used yet. The
    // other ahead_y is the next block, its section run for next_fill values
    // (along with the DC removal of the current block's inputs). The
    // generators and the section memory stand after those. ahead_count is
    // AHEAD while a block is current, else 0 (then lin is the filter's state).
    alignas(64) double ahead_y[2][FIR_HISTORY + AHEAD];
    alignas(64) double ahead_lo[AHEAD];
    alignas(64) double ahead_hi[AHEAD];
    int ahead_cur;
    std::int32_t ahead_at;
    std::int32_t ahead_count;
    std::int32_t next_fill;
    // High-pass outputs drawn ahead but left when a call of unrounded outputs
    // came: they go through the plain sum first (drain_at ... drain_count-1,
    // after FIR_HISTORY of history).
    alignas(64) double drain_y[FIR_HISTORY + 2 * AHEAD];
    std::int32_t drain_at;
    std::int32_t drain_count;
    std::int32_t undecided[AHEAD];  // scratch of the rounded combination
    double undecided_x[AHEAD];
    std::uint64_t fallbacks;  // rounded samples the bounds left to the plain sum
    std::uint64_t saturated;  // rounded samples whose values lay beyond the 16-bit range
    // Of the float32 outputs: values beyond full scale (|v| > 32768), and values not finite.
    std::uint64_t float_clipped;
    std::uint64_t float_nonfinite;
    // The rounded path's section values far ahead in pieces, or null (stream_use_seams).
    seam_window* seams;
};

// Sets up s (any memory of the right size and alignment) for the gains
// given, with its generators at `start` and kernel k. copy: mode S.
void stream_init(stream& s, double signal_gain, double noise_gain, bool copy, generator_start start,
                 kernel k);

// Sets s up again as stream_init does, keeping its kernel and helper threads (s must have
// none): gains, generators and filter memories as new; allocates nothing.
void stream_restart(stream& s, double signal_gain, double noise_gain, bool copy,
                    generator_start start);

// The noise path for n <= DIRECT_CHUNK values: x is DC-removed in place,
// noise receives the shaped noise and out = (signal gain + noise) * x.
// Builds the table first if it is not built yet. out may be x or noise.
void stream_noise_chunk(stream& s, double* x, double* noise, double* out, int n);

// The same up to the combination: x is DC-removed in place and noise
// receives the shaped noise.
void stream_noise_values(stream& s, double* x, double* noise, int n);

// Whole calls of any length; in and out may be the same array. A stream
// with helper threads hands the call to them (pipeline.h). A value of in
// that is not finite is taken as 0 (and counted in nonfinite): it would
// stay in the DC removal's memory and silence everything after it.
// 16-bit samples take the rounded path (stream_process_s16_rounded), the same samples.
void stream_process_f64(stream& s, const double* in, double* out, std::size_t count);
// stream_process_f64 for values already known to be finite: without its look for the
// others (a value that is not finite stays in the filters' memories).
void stream_process_finite_f64(stream& s, const double* in, double* out, std::size_t count);
void stream_process_s16(stream& s, const std::int16_t* in, std::int16_t* out, std::size_t count);
// The outputs of stream_process_f64 rounded as to_sample does, as doubles (whole numbers in
// -32768 ... 32767): computed by the rounded path, faster.
void stream_process_rounded(stream& s, const double* in, double* out, std::size_t count);

// The same on the calling thread alone, whatever the stream has.
void stream_process_f64_here(stream& s, const double* in, double* out, std::size_t count);
void stream_process_s16_here(stream& s, const std::int16_t* in, std::int16_t* out,
                             std::size_t count);
// The rounded path on the calling thread: the filter by FFT with bounds
// (fft_filter.h), noise computed ahead in blocks of AHEAD. The same
// samples as the plain sum's, bit for bit. Not for a stream with helpers.
void stream_process_s16_rounded(stream& s, const std::int16_t* in, std::int16_t* out,
                                std::size_t count);
void stream_process_rounded_here(stream& s, const double* in, double* out, std::size_t count);

// The outputs of stream_process_f64 as float32 encodings hold them, in 16-bit scale:
// out[i] = float(v / 32768) * 32768 for each value v, bit for bit (in == out allowed).
// Without helpers by the FFT filter with bounds (the decision of the rounded path:
// rounding to float32 is monotone), else by the direct filter. Counts the values v
// beyond full scale (|v| > 32768) and those not finite (stream_float_counts).
void stream_process_f32_rounded(stream& s, const double* in, double* out, std::size_t count);
// The decision for float32 outputs: out[i] = float(((g + f) * x[i]) / 32768) for the f at
// lo[i] and at hi[i] when the two agree bit for bit; otherwise i goes to undecided (its
// out[i] set from lo). Returns how many went there.
std::int32_t combine_bounded_f32(double g, const double* lo, const double* hi, const double* x,
                                 float* out, std::int32_t count, std::int32_t* undecided);

// The section's values of the rounded path computed far ahead, in windows of
// SEAM_PIECES pieces with checked seams (seams.h), so that the section's recursion
// is no longer one chain; the next window's pieces run alongside the DC removal.
// The values are the true chain's, bit for bit, whatever the settings.
struct seam_settings {
    std::int32_t warm = 16384;    // values a piece's chain runs before its boundary
    std::int32_t piece = 262144;  // values of a piece (a window: warm + SEAM_PIECES piece)
    std::int32_t step = 64;       // values between the states compared, a multiple of 64
    std::uint64_t after = 1064960;  // values the stream takes in step before its first window
};

// Windows for one section chain: two windows' values and states (about 17 MB by
// default), or null if the memory could not be had. Free with seams_destroy.
seam_window* seams_create(const seam_settings& settings);
void seams_destroy(seam_window* w);
// The chain's holder keeps its state st (table, index, gain, sos, sos_m0, sos_m1) as
// the true state at the ready window's end while the windows are on (seams_on).
// seams_start: the first window at once from st, and the next one's fill begun.
void seams_start(seam_window& w, const detail::kernel_entries& k, detail::front_state& st);
bool seams_on(const seam_window* w);
// Counts n values computed in step; true once `after` of them came since the windows
// last stopped.
bool seams_count_in_step(seam_window& w, std::int32_t n);
// The next n values into y, the next window made ready (its fill completed and its
// seams checked) when one is used up.
void seams_take(seam_window& w, const detail::kernel_entries& k, detail::front_state& st,
                double* y, std::int32_t n);
// Steps of the next window's fill for n values taken; with dc, the DC removal of
// x[0 ... n-1] in place (dc's prev_in, prev_out) alongside, in the same loop.
void seams_fill(seam_window& w, const detail::kernel_entries& k, std::int32_t n,
                detail::front_state* dc, double* x);
// Back to the chain in step: st becomes the true state after the values taken.
void seams_stop(seam_window& w, detail::front_state& st);
// Drops the windows and the report (w may be null).
void seams_reset(seam_window* w);
// How the seams of the windows went (all zero for null).
detail::seam_report seams_report(const seam_window* w);

// Gives s (without helpers) windows of `settings` (seams_create): true, or false if
// the memory could not be had (s then computes its section in one chain). Free with stream_free_seams.
bool stream_use_seams(stream& s, const seam_settings& settings);
void stream_free_seams(stream& s);

// How the seams of the stream's windows went (all zero without windows).
detail::seam_report stream_seam_report(const stream& s);

// Gives the helpers' section (pipeline.h) windows of `settings`, before any call:
// true, or false (none) if the memory could not be had. The values are the same
// either way.
bool pipeline_use_seams(pipeline& p, const seam_settings& settings);
// How their seams went, once no helper is running a section.
detail::seam_report pipeline_seam_report(pipeline& p);

// Rounded samples that the FFT's bounds left to the plain sum, in the
// stream's life (on its own thread and its helpers').
std::uint64_t stream_fallbacks(const stream& s);

// Rounded samples (of the calls that give them: 16-bit and rounded doubles) whose
// unrounded value saturated (saturates()), in the stream's life, helpers' included.
std::uint64_t stream_saturated(const stream& s);

// Builds the stream's table if it is not built yet.
void stream_ensure_table(stream& s);

// Loads a table already built elsewhere (MNRU_run builds its tables from the
// process-wide generator) in place of building one.
void stream_load_table(stream& s, const float* table);

// The Gaussian values the stream would draw next, before gain and filters;
// advances the index generator (and builds the table) as processing would.
// Only before any rounded call (which draws ahead).
void stream_draw_gaussians(stream& s, float* out, std::size_t count);

// Of the rounded samples out[0 ... n-1] = to_sample((g + f[i]) * x[i]), those whose value
// saturates, with lo[i] <= f[i] <= hi[i]: decided from the two ends where they agree (the
// value is monotone in f), else from the plain filter value at y + i (fft_filter.h's
// exact_fir). y may be null when lo is f itself.
std::uint64_t count_saturated(double g, const double* lo, const double* hi, const double* x,
                              const double* y, const std::int16_t* out, std::int32_t n);

// The DC removal of n values of in into x, as the kernels' recursion computes
// it (the same operations in the same order), from and to the stream's memory.
template <typename In>
void dc_run(double& prev_in, double& prev_out, const In* in, double* x, int n) {
    double pi = prev_in;
    double po = prev_out;
    for (int i = 0; i < n; ++i) {
        const double v = in[i];
        const double d = v - pi + DC_POLE * po;
        pi = v;
        po = d;
        x[i] = d;
    }
    prev_in = pi;
    prev_out = po;
}

template <typename In>
void dc_remove(stream& s, const In* in, double* x, int n) {
    dc_run(s.prev_in, s.prev_out, in, x, n);
}

// The core of a stream of the C interface, for the library's own layers (the
// channel path's rounded outputs) and the tests. st must not be null.
stream* core_of(talverno_stream* st);

}  // namespace mnru

#endif
