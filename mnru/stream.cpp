#include "mnru/stream.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "mnru/allocation.h"
#include "mnru/pipeline.h"

namespace mnru {

namespace {

// Affine map s -> a s + c of a linear congruential generator, in unsigned
// arithmetic modulo 2^32 (the index generator reduces it modulo 2^24).
struct affine {
    std::uint32_t a;
    std::uint32_t c;
};

// The map of n steps of s -> a s + c, by repeated squaring.
affine power(affine step, std::uint32_t n) {
    affine result{1u, 0u};
    while (n != 0) {
        if ((n & 1u) != 0) {
            result = {result.a * step.a, result.c * step.a + step.c};
        }
        step = {step.a * step.a, step.c * step.a + step.c};
        n >>= 1;
    }
    return result;
}

// Steps between the starting points of consecutive seeds: the cycle length
// divided by the golden ratio, rounded to an odd number. Multiples of it
// spread as evenly as any sequence can around each cycle, so seeds land far
// apart in both sequences.
constexpr std::uint32_t UNIFORM_SEED_STRIDE = 2654435769u;  // 2^32 / phi
constexpr std::uint32_t INDEX_SEED_STRIDE = 10368889u;      // 2^24 / phi
constexpr std::uint32_t INDEX_MASK = 0xFFFFFFu;

struct alignas(64) expanded_taps {
    double v[detail::EXPANDED * P50_TAPS];
};

constexpr expanded_taps make_p50_expanded() {
    expanded_taps t{};
    for (int k = 0; k < P50_TAPS; ++k) {
        for (int j = 0; j < detail::EXPANDED; ++j) {
            t.v[detail::EXPANDED * k + j] = P50_FIR[static_cast<std::size_t>(k)];
        }
    }
    return t;
}

constexpr expanded_taps P50_EXPANDED = make_p50_expanded();

}  // namespace

const double* p50_expanded() {
    return P50_EXPANDED.v;
}

generator_start seed_start(std::uint32_t seed) {
    // Seed n starts the uniform generator n * UNIFORM_SEED_STRIDE steps after
    // the standard start, and the index generator n * INDEX_SEED_STRIDE steps
    // (modulo its cycle) after its standard start; seed 0 is the standard
    // noise. A table takes about 53,000 uniform draws, so seeds below
    // about 40,000 build their tables from disjoint parts of the sequence.
    const affine u = power({69069u, 1u}, seed * UNIFORM_SEED_STRIDE);
    const affine i = power({253u, 1u}, (seed * INDEX_SEED_STRIDE) & INDEX_MASK);
    return {u.a * UNIFORM_START + u.c, (i.a * INDEX_START + i.c) & INDEX_MASK};
}

std::uint32_t index_after(std::uint32_t state, std::int64_t draws) {
    // The generator's cycle is 2^24 long.
    const affine a = power({253u, 1u}, static_cast<std::uint32_t>(draws & INDEX_MASK));
    return (a.a * state + a.c) & INDEX_MASK;
}

void stream_init(stream& s, double signal_gain, double noise_gain, bool copy, generator_start start,
                 kernel k) {
    s.kernel = &detail::entries(k);
    s.threads = nullptr;
    s.seams = nullptr;
    stream_restart(s, signal_gain, noise_gain, copy, start);
}

void stream_restart(stream& s, double signal_gain, double noise_gain, bool copy,
                    generator_start start) {
    s.signal_gain = signal_gain;
    s.noise_gain = noise_gain;
    s.copy = copy;
    // A started generator whose state is the start value: its first draw
    // is the one after the start, as for a fresh process.
    s.uniform.state = start.uniform;
    s.uniform.started = 1;
    s.index_state = start.index;
    s.table_built = false;
    s.nonfinite = 0;
    s.sos_m0 = 0.0;
    s.sos_m1 = 0.0;
    s.prev_in = 0.0;
    s.prev_out = 0.0;
    std::memset(s.lin, 0, sizeof s.lin);
    s.lin_at = FIR_HISTORY;
    s.ahead_cur = 0;
    s.ahead_at = 0;
    s.ahead_count = 0;
    s.next_fill = 0;
    s.drain_at = 0;
    s.drain_count = 0;
    s.fallbacks = 0;
    s.saturated = 0;
    s.float_clipped = 0;
    s.float_nonfinite = 0;
    seams_reset(s.seams);
}

void stream_load_table(stream& s, const float* table) {
    if (table != s.gauss_table) {
        std::memcpy(s.gauss_table, table, sizeof s.gauss_table);
    }
    for (int i = 0; i < GAUSS_TABLE_SIZE; ++i) {
        s.gauss_fixed[i] = static_cast<std::int32_t>(static_cast<double>(s.gauss_table[i]) *
                                                     detail::GAUSS_FIXED_SCALE);
    }
    s.table_built = true;
}

void stream_ensure_table(stream& s) {
    if (!s.table_built) {
        build_gauss_table(s.gauss_table, s.uniform, *s.kernel);
        stream_load_table(s, s.gauss_table);
    }
}

namespace {

// A stream's generator and recursion state for the kernels' front, and back.
detail::front_state section_state(const stream& s) {
    detail::front_state st{};
    st.table = s.gauss_fixed;
    st.index = s.index_state;
    st.noise_gain = s.noise_gain;
    st.sos = HP115_SOS.data();
    st.sos_m0 = s.sos_m0;
    st.sos_m1 = s.sos_m1;
    st.prev_in = s.prev_in;
    st.prev_out = s.prev_out;
    return st;
}

void keep_state(stream& s, const detail::front_state& st) {
    s.index_state = st.index;
    s.sos_m0 = st.sos_m0;
    s.sos_m1 = st.sos_m1;
    s.prev_in = st.prev_in;
    s.prev_out = st.prev_out;
}

// The generator and section state of st into s (its DC memory left as it is).
void keep_section(stream& s, const detail::front_state& st) {
    s.index_state = st.index;
    s.sos_m0 = st.sos_m0;
    s.sos_m1 = st.sos_m1;
}

}  // namespace

// ---- the section in windows of pieces with checked seams (seams.h)

struct seam_window {
    struct window {
        double* y;                   // layout.total() values
        detail::front_state* marks;  // layout.mark_count() states
        detail::section_chain chain;  // its start
    };
    seam_settings settings;
    detail::seam_layout layout;
    window ready;  // values at ... count - 1 not taken yet; count 0: no window
    window next;   // filled by run while filling
    std::int64_t at;
    std::int64_t count;
    bool filling;
    std::int64_t owed;      // values taken and not yet matched by steps of the fill
    std::uint64_t in_step;  // values computed in step since the windows last stopped
    detail::piece_run<detail::section_chain> run;
    double* scratch;  // SEAM_PIECES * step
    detail::seam_report report;
};

namespace {

// The fill of the window after the ready one, from st (the ready one's end).
void begin_fill(seam_window& w, const detail::kernel_entries& k, const detail::front_state& st) {
    w.next.chain.kernel = &k;
    w.next.chain.base = st;
    w.run.begin(w.next.chain, w.next.chain.base, w.layout, w.next.y, w.next.marks, w.scratch);
    w.filling = true;
    w.owed = 0;
}

// The filled window becomes the ready one; st becomes its end.
void next_window(seam_window& w, const detail::kernel_entries& k, detail::front_state& st) {
    w.run.complete(w.next.chain);
    const detail::front_state end = w.run.finish(w.next.chain, &w.report);
    st.index = end.index;
    st.sos_m0 = end.sos_m0;
    st.sos_m1 = end.sos_m1;
    std::swap(w.ready, w.next);
    w.at = 0;
    w.count = w.layout.total();
    w.filling = false;
    begin_fill(w, k, st);
}

}  // namespace

void seams_start(seam_window& w, const detail::kernel_entries& k, detail::front_state& st) {
    begin_fill(w, k, st);
    next_window(w, k, st);
}

bool seams_on(const seam_window* w) {
    return w != nullptr && w->count != 0;
}

bool seams_count_in_step(seam_window& w, std::int32_t n) {
    w.in_step += static_cast<std::uint64_t>(n);
    return w.in_step >= w.settings.after;
}

void seams_take(seam_window& w, const detail::kernel_entries& k, detail::front_state& st,
                double* y, std::int32_t n) {
    while (n > 0) {
        if (w.at == w.count) {
            next_window(w, k, st);
        }
        const std::int32_t m =
            static_cast<std::int32_t>(std::min<std::int64_t>(n, w.count - w.at));
        std::memcpy(y, w.ready.y + w.at, static_cast<std::size_t>(m) * sizeof(double));
        w.at += m;
        y += m;
        n -= m;
    }
}

void seams_fill(seam_window& w, const detail::kernel_entries& k, std::int32_t n,
                detail::front_state* dc, double* x) {
    const std::int32_t step = w.layout.step;
    w.owed += n;
    std::int32_t done = 0;
    // Without the DC removal: steps for the values taken, one chain value for each.
    const std::int32_t per_step =
        dc != nullptr ? detail::SEAM_DC_PER_VALUE * step : detail::SEAM_PIECES * step;
    while (w.filling && !w.run.done() && w.owed >= per_step) {
        double* dst[detail::SEAM_PIECES];
        w.run.destinations(dst);
        if (dc != nullptr) {
            const std::int32_t m = std::min(per_step, n - done);
            k.section_pieces_dc(w.run.st, dst, step, *dc, x + done, m);
            done += m;
        } else {
            k.section_pieces(w.run.st, dst, step);
        }
        w.run.stepped();
        w.owed -= per_step;
    }
    if (dc != nullptr) {
        dc_run(dc->prev_in, dc->prev_out, x + done, x + done, n - done);
    }
}

void seams_stop(seam_window& w, detail::front_state& st) {
    if (w.count != 0) {
        const detail::front_state at =
            detail::state_at(w.ready.chain, w.layout, w.ready.marks, w.at, w.scratch);
        st.index = at.index;
        st.sos_m0 = at.sos_m0;
        st.sos_m1 = at.sos_m1;
    }
    w.count = 0;
    w.at = 0;
    w.filling = false;
    w.in_step = 0;
}

void seams_reset(seam_window* w) {
    if (w != nullptr) {
        w->count = 0;
        w->at = 0;
        w->filling = false;
        w->in_step = 0;
        w->report = {};
    }
}

detail::seam_report seams_report(const seam_window* w) {
    return w != nullptr ? w->report : detail::seam_report{};
}

namespace {

bool windows_on(const stream& s) {
    return seams_on(s.seams);
}

// The stream's rounded path with windows: its section state stands at the ready
// window's end while they are on.
void start_windows(stream& s) {
    detail::front_state st = section_state(s);
    seams_start(*s.seams, *s.kernel, st);
    keep_section(s, st);
}

void take_window(stream& s, double* y, std::int32_t n) {
    detail::front_state st = section_state(s);
    seams_take(*s.seams, *s.kernel, st, y, n);
    keep_section(s, st);
}

// The DC removal of x[0 ... n-1] in place, with steps of the fill alongside.
void dc_with_fill(stream& s, double* x, std::int32_t n) {
    detail::front_state dc{};
    dc.prev_in = s.prev_in;
    dc.prev_out = s.prev_out;
    seams_fill(*s.seams, *s.kernel, n, &dc, x);
    s.prev_in = dc.prev_in;
    s.prev_out = dc.prev_out;
}

// Back to the section in step: the stream's section state becomes the true
// state after the values taken.
void stop_windows(stream& s) {
    detail::front_state st = section_state(s);
    seams_stop(*s.seams, st);
    keep_section(s, st);
}

}  // namespace

seam_window* seams_create(const seam_settings& settings) {
    const detail::seam_layout layout{settings.warm, settings.piece, settings.step};
    const std::size_t values = static_cast<std::size_t>(layout.total());
    const std::size_t marks = static_cast<std::size_t>(layout.mark_count());
    const std::size_t scratch = detail::SEAM_PIECES * static_cast<std::size_t>(settings.step);
    auto rounded = [](std::size_t bytes) { return (bytes + 63) / 64 * 64; };
    const std::size_t bytes = rounded(sizeof(seam_window)) +
                              2 * rounded(values * sizeof(double)) +
                              2 * rounded(marks * sizeof(detail::front_state)) +
                              rounded(scratch * sizeof(double));
    void* memory = zero_alloc_aligned(bytes, 64);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* w = new (memory) seam_window{};
    auto* at = static_cast<unsigned char*>(memory) + rounded(sizeof(seam_window));
    auto carve = [&](std::size_t size) {
        unsigned char* p = at;
        at += rounded(size);
        return p;
    };
    w->ready.y = reinterpret_cast<double*>(carve(values * sizeof(double)));
    w->next.y = reinterpret_cast<double*>(carve(values * sizeof(double)));
    w->ready.marks =
        reinterpret_cast<detail::front_state*>(carve(marks * sizeof(detail::front_state)));
    w->next.marks =
        reinterpret_cast<detail::front_state*>(carve(marks * sizeof(detail::front_state)));
    w->scratch = reinterpret_cast<double*>(carve(scratch * sizeof(double)));
    w->settings = settings;
    w->layout = layout;
    return w;
}

void seams_destroy(seam_window* w) {
    if (w != nullptr) {
        w->~seam_window();
        aligned_free(w);
    }
}

bool stream_use_seams(stream& s, const seam_settings& settings) {
    stream_free_seams(s);
    s.seams = seams_create(settings);
    return s.seams != nullptr;
}

void stream_free_seams(stream& s) {
    seams_destroy(s.seams);
    s.seams = nullptr;
}

detail::seam_report stream_seam_report(const stream& s) {
    return seams_report(s.seams);
}

void stream_noise_values(stream& s, double* x, double* noise, int n) {
    stream_ensure_table(s);
    if (s.lin_at + n > LIN_SPAN) {
        // The newest FIR_HISTORY high-pass outputs become the start of the buffer.
        const std::int32_t from = s.lin_at - FIR_HISTORY;
        std::memmove(s.lin, s.lin + detail::EXPANDED * from,
                     detail::EXPANDED * FIR_HISTORY * sizeof(double));
        s.lin_at = FIR_HISTORY;
    }
    const detail::expanded lin{s.lin};
    detail::front_state st = section_state(s);
    // Gaussian values, gain, high-pass section and DC removal in one pass:
    // the two recursions run side by side while the draws fill the gaps.
    s.kernel->front(st, lin, s.lin_at, x, n);
    keep_state(s, st);
    s.kernel->fir(P50_EXPANDED.v, P50_TAPS, lin, s.lin_at, noise, n);
    s.lin_at += n;
}

void stream_noise_chunk(stream& s, double* x, double* noise, double* out, int n) {
    stream_noise_values(s, x, noise, n);
    s.kernel->combine(s.signal_gain, noise, x, out, n);
}

namespace {

// Which limit to_sample's rounded value reaches: 1 at or above 32768, -1 at or below
// -32769, else 0. Monotone in v.
inline int side(double v) {
    const double r = v + __builtin_copysign(0.5, v);
    return r >= 32768.0 ? 1 : (r <= -32769.0 ? -1 : 0);
}

}  // namespace

std::uint64_t count_saturated(double g, const double* lo, const double* hi, const double* x,
                              const double* y, const std::int16_t* out, std::int32_t n) {
    // Only samples at a limit can have saturated; they are rare, so a count first.
    int at_limit = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        at_limit += (out[i] == 32767) | (out[i] == -32768);
    }
    if (at_limit == 0) {
        return 0;
    }
    std::uint64_t count = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        if (out[i] != 32767 && out[i] != -32768) {
            continue;
        }
        const double a = (g + lo[i]) * x[i];
        if (y == nullptr || lo == hi) {
            count += saturates(a) ? 1 : 0;
            continue;
        }
        const double b = (g + hi[i]) * x[i];
        if (a - a == 0.0 && b - b == 0.0 && side(a) == side(b)) {
            count += side(a) != 0 ? 1 : 0;
        } else {
            count += saturates((g + detail::exact_fir(y + i)) * x[i]) ? 1 : 0;
        }
    }
    return count;
}

namespace {

// lin's history from the FIR_HISTORY values at `last`, oldest first; the
// next value goes to lin_at.
void set_history(stream& s, const double* last) {
    s.lin_at = FIR_HISTORY;
    for (int q = 0; q < FIR_HISTORY; ++q) {
        for (int t = 0; t < detail::EXPANDED && q + t < FIR_HISTORY; ++t) {
            s.lin[detail::EXPANDED * q + t] = last[q + t];
        }
    }
}

double* current_y(stream& s) {
    return s.ahead_y[s.ahead_cur];
}

double* next_y(stream& s) {
    return s.ahead_y[1 - s.ahead_cur];
}

// The next block becomes the current one (its section complete): filtered
// by FFT; a new next block starts after it.
void advance(stream& s) {
    s.ahead_cur = 1 - s.ahead_cur;
    double* y = current_y(s);
    s.kernel->fft_fir(detail::p50_fft_plan(), y + FIR_HISTORY, s.ahead_lo, s.ahead_hi, AHEAD);
    std::memcpy(next_y(s), y + AHEAD, FIR_HISTORY * sizeof(double));
    s.ahead_at = 0;
    s.next_fill = 0;
}

// Starts the rounded path from lin's state: the first block's section in
// full, then as advance.
void start_ahead(stream& s) {
    double* y = next_y(s);
    for (int i = 0; i < FIR_HISTORY; ++i) {
        y[i] = s.lin[detail::EXPANDED * (s.lin_at - FIR_HISTORY + i)];
    }
    if (windows_on(s)) {
        take_window(s, y + FIR_HISTORY, AHEAD);
    } else {
        detail::front_state st = section_state(s);
        s.kernel->section(st, y + FIR_HISTORY, AHEAD);
        keep_state(s, st);
    }
    s.ahead_count = AHEAD;
    advance(s);
}

// Leaves the rounded path: the values drawn ahead and not used go to the
// drain, lin takes the history after them.
void stop_ahead(stream& s) {
    const std::int32_t rest = AHEAD - s.ahead_at;
    std::memcpy(s.drain_y, current_y(s) + s.ahead_at,
                static_cast<std::size_t>(FIR_HISTORY + rest) * sizeof(double));
    std::memcpy(s.drain_y + FIR_HISTORY + rest, next_y(s) + FIR_HISTORY,
                static_cast<std::size_t>(s.next_fill) * sizeof(double));
    s.drain_at = 0;
    s.drain_count = rest + s.next_fill;
    set_history(s, s.drain_y + s.drain_count);
    s.ahead_count = 0;
}

// The plain filter values of the next n <= drain_count - drain_at drained values.
void drain_noise(stream& s, double* noise, int n) {
    for (int i = 0; i < n; ++i) {
        noise[i] = detail::exact_fir(s.drain_y + FIR_HISTORY + s.drain_at + i);
    }
    s.drain_at += n;
}

int drain_left(const stream& s) {
    return s.drain_count - s.drain_at;
}

// A value as a float32 encoding holds it (v / 32768, rounded to float).
inline float to_f32(double v) {
    return static_cast<float>(v / 32768.0);
}

// Counts, of float32 outputs out[i] = to_f32(v[i]), the values beyond full scale and
// those not finite. Only an output at or beyond 1 in magnitude can have either (the
// division is exact above the subnormals, the rounding monotone); its value is taken
// from value(i).
template <typename Value>
void count_f32(stream& s, const float* out, std::int32_t n, Value value) {
    int candidates = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        candidates += !(std::fabs(out[i]) < 1.0f);
    }
    if (candidates == 0) {
        return;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        if (std::fabs(out[i]) < 1.0f) {
            continue;
        }
        const double v = value(i);
        const bool finite = v - v == 0.0;
        s.float_nonfinite += finite ? 0 : 1;
        s.float_clipped += finite && std::fabs(v) > 32768.0 ? 1 : 0;
    }
}

// n <= AHEAD - ahead_at values of the current block into rounded samples or float32
// values, from x (DC removed here), with the next block's section alongside.
template <typename Out>
void take_rounded(stream& s, double* x, Out* out, int n) {
    // The next block's section runs in step with the current block's use, or
    // comes from the windows.
    double* next = next_y(s) + FIR_HISTORY + s.next_fill;
    if (windows_on(s)) {
        take_window(s, next, n);
        dc_with_fill(s, x, n);
    } else {
        detail::front_state st = section_state(s);
        s.kernel->section_dc(st, next, x, n);
        keep_state(s, st);
        if (s.seams != nullptr && seams_count_in_step(*s.seams, n)) {
            start_windows(s);
        }
    }
    s.next_fill += n;
    const int at = s.ahead_at;
    const double* y = current_y(s) + FIR_HISTORY + at;
    const double g = s.signal_gain;
    if constexpr (std::is_same_v<Out, std::int16_t>) {
        const std::int32_t left = s.kernel->combine_bounded(g, s.ahead_lo + at, s.ahead_hi + at, x,
                                                            out, n, 0, s.undecided, s.undecided_x);
        for (std::int32_t j = 0; j < left; ++j) {
            const std::int32_t i = s.undecided[j];
            out[i] = to_sample((g + detail::exact_fir(y + i)) * s.undecided_x[j]);
        }
        s.fallbacks += static_cast<std::uint64_t>(left);
        s.saturated += count_saturated(g, s.ahead_lo + at, s.ahead_hi + at, x, y, out, n);
    } else {
        const std::int32_t left =
            combine_bounded_f32(g, s.ahead_lo + at, s.ahead_hi + at, x, out, n, s.undecided);
        for (std::int32_t j = 0; j < left; ++j) {
            const std::int32_t i = s.undecided[j];
            out[i] = to_f32((g + detail::exact_fir(y + i)) * x[i]);
        }
        s.fallbacks += static_cast<std::uint64_t>(left);
        count_f32(s, out, n, [&](std::int32_t i) { return (g + detail::exact_fir(y + i)) * x[i]; });
    }
    s.ahead_at += n;
}

template <typename In, typename Out>
void rounded_here(stream& s, const In* in, Out* out, std::size_t count) {
    stream_ensure_table(s);
    std::size_t at = 0;
    while (drain_left(s) > 0 && at < count) {
        const int n = static_cast<int>(std::min<std::size_t>(
            count - at, static_cast<std::size_t>(std::min(drain_left(s), STREAM_CHUNK))));
        drain_noise(s, s.noise, n);
        dc_remove(s, in + at, s.x, n);
        if constexpr (std::is_same_v<Out, std::int16_t>) {
            s.kernel->combine_s16(s.signal_gain, s.noise, s.x, out + at, n);
            s.saturated +=
                count_saturated(s.signal_gain, s.noise, s.noise, s.x, nullptr, out + at, n);
        } else {
            s.kernel->combine(s.signal_gain, s.noise, s.x, s.noise, n);
            for (int i = 0; i < n; ++i) {
                out[at + static_cast<std::size_t>(i)] = to_f32(s.noise[i]);
            }
            count_f32(s, out + at, n, [&](std::int32_t i) { return s.noise[i]; });
        }
        at += static_cast<std::size_t>(n);
    }
    if (at == count) {
        return;
    }
    if (s.ahead_count == 0) {
        start_ahead(s);
    }
    while (at < count) {
        if (s.ahead_at == AHEAD) {
            advance(s);  // the next block's section is complete: next_fill == ahead_at
        }
        const int n = static_cast<int>(std::min<std::size_t>(
            count - at, static_cast<std::size_t>(std::min(AHEAD - s.ahead_at, STREAM_CHUNK))));
        if constexpr (sizeof(In) == sizeof(std::int16_t)) {
            s.kernel->from_s16(in + at, s.x, static_cast<std::size_t>(n));
        } else {
            std::memcpy(s.x, in + at, static_cast<std::size_t>(n) * sizeof(double));
        }
        take_rounded(s, s.x, out + at, n);
        at += static_cast<std::size_t>(n);
    }
}

// Before a call of unrounded outputs or of the plain path.
void leave_rounded(stream& s) {
    if (s.ahead_count != 0) {
        if (s.seams != nullptr) {
            stop_windows(s);
        }
        stop_ahead(s);
    }
}

}  // namespace

void stream_process_s16_rounded(stream& s, const std::int16_t* in, std::int16_t* out,
                                std::size_t count) {
    if (s.copy) {
        stream_process_s16_here(s, in, out, count);
        return;
    }
    rounded_here(s, in, out, count);
}

void stream_process_rounded_here(stream& s, const double* in, double* out, std::size_t count) {
    if (s.copy) {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = to_sample(in[i]);
            s.saturated += saturates(in[i]) ? 1 : 0;
        }
        return;
    }
    std::int16_t samples[STREAM_CHUNK];
    for (std::size_t at = 0; at < count;) {
        const int n = count - at < STREAM_CHUNK ? static_cast<int>(count - at) : STREAM_CHUNK;
        rounded_here(s, in + at, samples, static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            out[at + static_cast<std::size_t>(i)] = samples[i];
        }
        at += static_cast<std::size_t>(n);
    }
}

std::int32_t combine_bounded_f32(double g, const double* lo, const double* hi, const double* x,
                                 float* out, std::int32_t count, std::int32_t* undecided) {
    // Each step is monotone in f (docs/fft_filter.md), in the order of the
    // values with -0 below +0; ends equal bit for bit decide every f between.
    std::int32_t left = 0;
    for (std::int32_t i0 = 0; i0 < count; i0 += 64) {
        const std::int32_t n = std::min<std::int32_t>(64, count - i0);
        std::uint32_t differ = 0;
        for (std::int32_t i = i0; i < i0 + n; ++i) {
            const float a = to_f32((g + lo[i]) * x[i]);
            const float b = to_f32((g + hi[i]) * x[i]);
            out[i] = a;
            differ |= std::bit_cast<std::uint32_t>(a) ^ std::bit_cast<std::uint32_t>(b);
        }
        if (differ == 0) {
            continue;
        }
        for (std::int32_t i = i0; i < i0 + n; ++i) {
            if (std::bit_cast<std::uint32_t>(out[i]) !=
                std::bit_cast<std::uint32_t>(to_f32((g + hi[i]) * x[i]))) {
                undecided[left++] = i;
            }
        }
    }
    return left;
}

void stream_process_f32_rounded(stream& s, const double* in, double* out, std::size_t count) {
    float values[STREAM_CHUNK];
    const bool direct = s.copy || s.threads != nullptr;
    if (direct) {
        stream_process_f64(s, in, out, count);
    }
    for (std::size_t at = 0; at < count;) {
        const int n = count - at < STREAM_CHUNK ? static_cast<int>(count - at) : STREAM_CHUNK;
        double* y = out + at;
        if (direct) {
            for (int i = 0; i < n; ++i) {
                values[i] = to_f32(y[i]);
            }
            count_f32(s, values, n, [&](std::int32_t i) { return y[i]; });
        } else {
            rounded_here(s, in + at, values, static_cast<std::size_t>(n));
        }
        for (int i = 0; i < n; ++i) {
            y[i] = static_cast<double>(values[i]) * 32768.0;
        }
        at += static_cast<std::size_t>(n);
    }
}

void stream_process_rounded(stream& s, const double* in, double* out, std::size_t count) {
    if (s.threads != nullptr && !s.copy) {
        pipeline_process_rounded(*s.threads, in, out, count);
    } else {
        stream_process_rounded_here(s, in, out, count);
    }
}

void stream_process_finite_f64(stream& s, const double* in, double* out, std::size_t count) {
    if (s.threads != nullptr && !s.copy) {
        pipeline_process_f64(*s.threads, in, out, count);
    } else {
        stream_process_f64_here(s, in, out, count);
    }
}

void stream_process_f64(stream& s, const double* in, double* out, std::size_t count) {
    if (all_finite(in, count)) {
        stream_process_finite_f64(s, in, out, count);
        return;
    }
    // Piece by piece, each with its non-finite values taken as 0; the output
    // does not depend on the cut.
    constexpr std::size_t PIECE = 1024;
    double clean[PIECE];
    for (std::size_t at = 0; at < count; at += PIECE) {
        const std::size_t n = count - at < PIECE ? count - at : PIECE;
        for (std::size_t i = 0; i < n; ++i) {
            const double v = in[at + i];
            const bool finite = v - v == 0.0;
            clean[i] = finite ? v : 0.0;
            s.nonfinite += finite ? 0 : 1;
        }
        stream_process_finite_f64(s, clean, out + at, n);
    }
}

void stream_process_s16(stream& s, const std::int16_t* in, std::int16_t* out, std::size_t count) {
    if (s.threads != nullptr && !s.copy) {
        pipeline_process_s16(*s.threads, in, out, count);
    } else {
        stream_process_s16_rounded(s, in, out, count);
    }
}

namespace {

// The values drawn ahead for rounded outputs and left when the stream turned
// to other calls, by the plain sum, for the first of count values; returns
// how many it took.
template <typename T>
std::size_t drain_plain(stream& s, const T* in, T* out, std::size_t count) {
    std::size_t at = 0;
    while (drain_left(s) > 0 && at < count) {
        const int n = static_cast<int>(std::min<std::size_t>(
            count - at, static_cast<std::size_t>(std::min(drain_left(s), STREAM_CHUNK))));
        drain_noise(s, s.noise, n);
        if constexpr (std::is_same_v<T, double>) {
            detail::front_state st{};
            st.prev_in = s.prev_in;
            st.prev_out = s.prev_out;
            s.kernel->dc_combine(st, s.signal_gain, in + at, s.noise, out + at, n);
            s.prev_in = st.prev_in;
            s.prev_out = st.prev_out;
        } else {
            dc_remove(s, in + at, s.x, n);
            s.kernel->combine_s16(s.signal_gain, s.noise, s.x, out + at, n);
            s.saturated +=
                count_saturated(s.signal_gain, s.noise, s.noise, s.x, nullptr, out + at, n);
        }
        at += static_cast<std::size_t>(n);
    }
    return at;
}

}  // namespace

void stream_process_f64_here(stream& s, const double* in, double* out, std::size_t count) {
    if (s.copy) {
        if (in != out && count != 0) {
            std::memmove(out, in, count * sizeof(double));
        }
        return;
    }
    leave_rounded(s);
    std::size_t at = drain_plain(s, in, out, count);
    while (at < count) {
        const int n = count - at < DIRECT_CHUNK ? static_cast<int>(count - at) : DIRECT_CHUNK;
        std::memcpy(s.x, in + at, static_cast<std::size_t>(n) * sizeof(double));
        stream_noise_chunk(s, s.x, s.noise, out + at, n);
        at += static_cast<std::size_t>(n);
    }
}

void stream_process_s16_here(stream& s, const std::int16_t* in, std::int16_t* out,
                             std::size_t count) {
    if (s.copy) {
        // Every 16-bit value converts to double and back unchanged.
        if (in != out && count != 0) {
            std::memmove(out, in, count * sizeof(std::int16_t));
        }
        return;
    }
    leave_rounded(s);
    std::size_t at = drain_plain(s, in, out, count);
    while (at < count) {
        const int n = count - at < STREAM_CHUNK ? static_cast<int>(count - at) : STREAM_CHUNK;
        s.kernel->from_s16(in + at, s.x, static_cast<std::size_t>(n));
        stream_noise_values(s, s.x, s.noise, n);
        s.kernel->combine_s16(s.signal_gain, s.noise, s.x, out + at, n);
        s.saturated += count_saturated(s.signal_gain, s.noise, s.noise, s.x, nullptr, out + at, n);
        at += static_cast<std::size_t>(n);
    }
}

std::uint64_t stream_fallbacks(const stream& s) {
    return s.fallbacks + (s.threads != nullptr ? pipeline_fallbacks(*s.threads) : 0);
}

std::uint64_t stream_saturated(const stream& s) {
    return s.saturated + (s.threads != nullptr ? pipeline_saturated(*s.threads) : 0);
}

void stream_draw_gaussians(stream& s, float* out, std::size_t count) {
    stream_ensure_table(s);
    std::uint32_t state = s.index_state;
    for (std::size_t i = 0; i < count; ++i) {
        double sum = 0.0;
        for (int j = 0; j < 8; ++j) {
            state = (253u * state + 1u) & INDEX_MASK;
            sum = sum + s.gauss_table[(state >> 8) / 8];
        }
        out[i] = static_cast<float>(sum / 2.0);
    }
    s.index_state = state;
}

}  // namespace mnru
