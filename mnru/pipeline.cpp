#include "mnru/pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

#include <pthread.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <thread>
#include <vector>

#include "mnru/coefficients.h"
#include "mnru/fft_filter.h"
#include "mnru/stream.h"
#include "talverno/talverno.h"

namespace mnru {

namespace {

// Noise values per block: the unit of work of every stage; whole pairs of
// FFT segments.
constexpr int BLOCK = 3 * detail::FFT_PAIR;
// Blocks in the ring: how far the helpers may run ahead of the caller.
constexpr int SLOTS = 16;
// Calls shorter than this run on the caller's thread when nothing has been
// computed ahead: threads cannot make them faster.
constexpr std::size_t ALONE_BELOW = 2 * BLOCK;
// Blocks computed beyond the end of a call, for the calls that follow: a
// quarter of the blocks the stream has used so far, at most this many, so
// that a stream that stops early leaves little unused work.
constexpr std::int64_t LOOKAHEAD_MAX = SLOTS;
// How long the caller checks its block's flag before it sleeps: about the
// time the section takes for a block, so that a caller keeping pace rarely
// sleeps, and short against the time a sleep and a wake-up cost.
constexpr std::chrono::microseconds SPIN{20};
// How long a helper looks for work before it sleeps on `work`, and how: in
// naps of HELPER_NAP, each a timed sleep of the kernel's that costs no CPU
// time while it lasts, so that neither the chain's helper nor the caller has
// to wake one with a system call between the blocks of a call (a wake-up
// costs the waker several microseconds). HELPER_WAIT is longer than the
// caller's pause between two calls (its reading and writing); a nap is
// short against the time a block waits in the ring. Measured against a spin
// of 50 us (docs/speed.md): the same wall time, an eighth less CPU time.
constexpr std::chrono::microseconds HELPER_WAIT{200};
constexpr std::chrono::microseconds HELPER_NAP{10};
constexpr int E = detail::EXPANDED;
// Filter outputs per piece of a block.
constexpr int PIECE = 512;
static_assert(BLOCK % PIECE == 0);

struct slot {
    alignas(64) double y[FIR_HISTORY + BLOCK + E - 1];  // section outputs after their history
    alignas(64) double noise[BLOCK];                    // shaped noise, or its lower bounds
    alignas(64) double hi[BLOCK];                       // upper bounds, if `bounded`
    bool bounded = false;                               // filtered by FFT, for rounded outputs
    bool fir_done = false;                              // under the lock, and also ...
    std::atomic<bool> filtered{false};                  // ... here, for the caller's short spin
};

enum class stage { section, filter, dc };

// Pieces of a rounded call's DC-removed input held at once: how far the DC
// removal may run ahead of the caller's decisions.
constexpr int X_SLOTS = 4;

// What a helper takes: with two helpers or more, the first runs the sections
// alone (the one chain, which then never waits behind a filter block and
// keeps its state in one core's cache) and the others the filter blocks.
enum class role { any, chain, filter };

struct task {
    stage what = stage::section;
    std::int64_t block = 0;
};

}  // namespace

// Block b of the grid holds the stream's noise values from the grid's start
// + b * BLOCK on. The section (Gaussian values, gain, high-pass section)
// runs one block after the other, on whichever thread holds it (sec_busy):
// the high-pass recursion is one chain, and the draws cost no more than its
// latency when they run beside it. The filter blocks are independent.
struct pipeline {
    stream* s = nullptr;
    slot slots[SLOTS];

    std::mutex lock;
    std::condition_variable work;   // helpers wait for tasks here
    std::condition_variable ready;  // the caller waits for its block here
    std::condition_variable quiet;  // a fork waits here for the tasks being run
    bool stopping = false;
    // Fork: while `pausing`, no task is taken; `running` counts the tasks taken and not
    // finished. A child starts `wanted` helpers again at its first call (`restart`).
    bool pausing = false;
    int running = 0;
    bool restart = false;
    int wanted = 0;
    // Helpers waiting for work, and helpers checking `opened` before they
    // sleep, by role (role::any, chain, filter).
    int sleeping[3] = {};
    int spinning[3] = {};
    // Counts the events that open tasks, for spinning helpers.
    std::atomic<std::uint32_t> opened{0};
    // Whether the last call's outputs were rounded: how the helpers filter.
    // Either way gives the same outputs; this is only the faster one.
    std::atomic<bool> rounded{false};

    // Under the lock.
    std::int64_t base = 0;      // first block the caller has not released
    std::int64_t horizon = 0;   // blocks below it may be computed
    std::int64_t sec_next = 0;  // next block of each stage to hand out; sec_next
    std::int64_t fir_next = 0;  // also counts the blocks whose section is done
    bool sec_busy = false;
    std::int64_t released = 0;  // blocks the caller has used, in the stream's life
    std::int64_t at_block = 0;  // the caller's block ...
    int at_offset = 0;          // ... and its place in it

    // The DC removal of a call of rounded outputs, piece by piece (the pieces
    // the caller combines: the rest of its block, then whole blocks), on
    // whichever thread holds it (dc_busy): a chain of its own, so it runs
    // beside the caller's decisions. Under the lock; the memory is the stream's.
    const void* dc_in = nullptr;  // the call's input, 16-bit samples or doubles
    bool dc_s16 = false;
    std::size_t dc_count = 0;     // values of the call
    std::size_t dc_first = 0;     // values of its first piece
    std::int64_t dc_pieces = 0;   // pieces of the call
    std::int64_t dc_next = 0;     // pieces done
    std::int64_t dc_used = 0;     // pieces the caller has combined
    bool dc_busy = false;
    std::atomic<std::int64_t> dc_done{0};  // dc_next, for the caller's short spin

    // Section state, used by the holder of the section only.
    std::uint32_t index = 0;  // index generator state
    double m0 = 0.0;
    double m1 = 0.0;
    double history[FIR_HISTORY] = {};  // the last section outputs, oldest first
    // The section's values far ahead in pieces (stream.h), or null; while they are
    // on, index, m0 and m1 are the true state at the ready window's end.
    seam_window* seams = nullptr;

    std::vector<std::thread> helpers;

    // The caller's scratch.
    alignas(64) double exact[BLOCK];
    alignas(64) double x[X_SLOTS][BLOCK];  // DC-removed input, piece j at j % X_SLOTS
    std::int32_t undecided[BLOCK];
    double undecided_x[BLOCK];
    std::int16_t samples[BLOCK];
    std::uint64_t fallbacks = 0;
    std::uint64_t saturated = 0;

    slot& of(std::int64_t b) { return slots[b % SLOTS]; }
};

namespace {

// A short wait in a spin loop.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

bool section_open(const pipeline& p) {
    return !p.sec_busy && p.sec_next < p.horizon && p.sec_next < p.base + SLOTS;
}

bool dc_open(const pipeline& p) {
    return !p.dc_busy && p.dc_next < p.dc_pieces && p.dc_next < p.dc_used + X_SLOTS;
}

bool any_open(const pipeline& p) {
    return section_open(p) || dc_open(p) || p.fir_next < p.sec_next;
}

// Piece j of the call whose DC removal is under way: its first value and its length.
std::size_t piece_start(const pipeline& p, std::int64_t j) {
    return j == 0 ? 0 : p.dc_first + static_cast<std::size_t>(j - 1) * BLOCK;
}
int piece_length(const pipeline& p, std::int64_t j) {
    const std::size_t from = piece_start(p, j);
    const std::size_t most = j == 0 ? p.dc_first : static_cast<std::size_t>(BLOCK);
    return static_cast<int>(std::min(most, p.dc_count - from));
}

// The most urgent task, if any: the section (the one chain that cannot be
// shared), then filter blocks.
bool take(pipeline& p, task& t, role r = role::any) {
    if (p.pausing) {
        return false;
    }
    if (r != role::filter && section_open(p)) {
        ++p.running;
        p.sec_busy = true;
        t = {stage::section, p.sec_next};
        return true;
    }
    if (r != role::chain && dc_open(p)) {
        ++p.running;
        p.dc_busy = true;
        t = {stage::dc, p.dc_next};
        return true;
    }
    if (r != role::chain && p.fir_next < p.sec_next) {
        ++p.running;
        t = {stage::filter, p.fir_next++};
        return true;
    }
    return false;
}

bool open_for(const pipeline& p, role r) {
    switch (r) {
        case role::chain:
            return section_open(p);
        case role::filter:
            return dc_open(p) || p.fir_next < p.sec_next;
        case role::any:
            break;
    }
    return any_open(p);
}

// Runs a task without the lock: each touches only its own slot, the section
// its own state, and the DC removal its piece and the stream's DC memory.
void run(pipeline& p, const task& t) {
    stream& s = *p.s;
    if (t.what == stage::dc) {
        const std::size_t from = piece_start(p, t.block);
        const int n = piece_length(p, t.block);
        double* x = p.x[t.block % X_SLOTS];
        if (p.dc_s16) {
            dc_remove(s, static_cast<const std::int16_t*>(p.dc_in) + from, x, n);
        } else {
            dc_remove(s, static_cast<const double*>(p.dc_in) + from, x, n);
        }
        return;
    }
    slot& sl = p.of(t.block);
    detail::front_state st{};
    switch (t.what) {
        case stage::dc:
            break;
        case stage::section:
            // The history first, then the block's outputs.
            std::copy(p.history, p.history + FIR_HISTORY, sl.y);
            st.table = s.gauss_fixed;
            st.index = p.index;
            st.noise_gain = s.noise_gain;
            st.sos = HP115_SOS.data();
            st.sos_m0 = p.m0;
            st.sos_m1 = p.m1;
            if (seams_on(p.seams)) {
                seams_take(*p.seams, *s.kernel, st, sl.y + FIR_HISTORY, BLOCK);
                seams_fill(*p.seams, *s.kernel, BLOCK, nullptr, nullptr);
            } else {
                s.kernel->section(st, sl.y + FIR_HISTORY, BLOCK);
                if (p.seams != nullptr && seams_count_in_step(*p.seams, BLOCK)) {
                    seams_start(*p.seams, *s.kernel, st);
                }
            }
            p.index = st.index;
            p.m0 = st.sos_m0;
            p.m1 = st.sos_m1;
            std::copy(sl.y + BLOCK, sl.y + BLOCK + FIR_HISTORY, p.history);
            break;
        case stage::filter: {
            if (p.rounded.load(std::memory_order_relaxed)) {
                s.kernel->fft_fir(detail::p50_fft_plan(), sl.y + FIR_HISTORY, sl.noise, sl.hi,
                                  BLOCK);
                sl.bounded = true;
                break;
            }
            sl.bounded = false;
            // Piece by piece through an expanded buffer that stays in the
            // level-1 cache. The vectors after a piece's last value hold
            // values of the next piece (or zeros) in their later lanes.
            alignas(64) double lin[E * (FIR_HISTORY + PIECE)];
            std::fill(sl.y + FIR_HISTORY + BLOCK, sl.y + FIR_HISTORY + BLOCK + E - 1, 0.0);
            for (int at = 0; at < BLOCK; at += PIECE) {
                s.kernel->expand(sl.y + at, detail::expanded{lin}, FIR_HISTORY + PIECE);
                s.kernel->fir(p50_expanded(), P50_TAPS, detail::expanded{lin}, FIR_HISTORY,
                              sl.noise + at, PIECE);
            }
            break;
        }
    }
}

void wake(pipeline& p);

void finish(pipeline& p, const task& t) {
    if (--p.running == 0 && p.pausing) {
        p.quiet.notify_all();
    }
    switch (t.what) {
        case stage::section:
            p.sec_busy = false;
            ++p.sec_next;
            break;
        case stage::filter:
            p.of(t.block).fir_done = true;
            p.of(t.block).filtered.store(true, std::memory_order_release);
            if (t.block == p.at_block) {
                p.ready.notify_one();
            }
            break;
        case stage::dc:
            p.dc_busy = false;
            ++p.dc_next;
            p.dc_done.store(p.dc_next, std::memory_order_release);
            p.ready.notify_one();
            break;
    }
    // A section done opens its filter block, a piece of DC removal the next
    // one: with roles, the thread that finished may not be one that takes them.
    wake(p);
}

int asleep(const pipeline& p) {
    return p.sleeping[0] + p.sleeping[1] + p.sleeping[2];
}

// Whether a task that helpers of role r take is open and none of them is
// awake to see it, while one of them sleeps.
bool unseen(const pipeline& p, role r) {
    const int awake = p.spinning[static_cast<int>(role::any)] + p.spinning[static_cast<int>(r)];
    const int sleeping = p.sleeping[static_cast<int>(role::any)] + p.sleeping[static_cast<int>(r)];
    return awake == 0 && sleeping > 0 && open_for(p, r);
}

// After an event that may have opened tasks: a spinning helper will see it,
// else a sleeping one is woken (all of them when they have roles: the one
// woken must be one that takes the task).
void wake(pipeline& p) {
    if (!any_open(p)) {
        return;
    }
    p.opened.fetch_add(1, std::memory_order_release);
    if (unseen(p, role::chain) || unseen(p, role::filter)) {
        if (p.helpers.size() < 2) {
            p.work.notify_one();
        } else {
            p.work.notify_all();
        }
    }
}

// Takes a task and wakes one more helper if work is left for it. Each woken
// helper does the same, so as many wake as there is work.
bool take_and_pass_on(pipeline& p, task& t, role r = role::any) {
    if (!take(p, t, r)) {
        return false;
    }
    wake(p);
    return true;
}

void helper(pipeline& p, int index) {
#if defined(__linux__)
    // Naps of HELPER_NAP, not of the default slack's 50 us more.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
#endif
    std::unique_lock<std::mutex> held(p.lock);
    while (!p.stopping) {
        const role r = p.helpers.size() < 2 ? role::any : index == 0 ? role::chain : role::filter;
        task t;
        if (take_and_pass_on(p, t, r)) {
            held.unlock();
            run(p, t);
            held.lock();
            finish(p, t);
        } else {
            // Naps first: the next task is usually a section's time away.
            const std::uint32_t seen = p.opened.load(std::memory_order_acquire);
            ++p.spinning[static_cast<int>(r)];
            held.unlock();
            const auto until = std::chrono::steady_clock::now() + HELPER_WAIT;
            bool changed = false;
            while (!changed && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(HELPER_NAP);
                changed = p.opened.load(std::memory_order_acquire) != seen;
            }
            held.lock();
            --p.spinning[static_cast<int>(r)];
            if (!changed && !p.stopping && !open_for(p, r)) {
                ++p.sleeping[static_cast<int>(r)];
                p.work.wait(held);
                --p.sleeping[static_cast<int>(r)];
            }
        }
    }
}

// Nothing computed beyond the caller's place, which is at a block's start,
// and no helper computing it: the state of the grid is then the stream's
// state there.
bool idle(const pipeline& p) {
    return p.at_offset == 0 && !p.sec_busy && p.sec_next == p.at_block;
}

// Hands the idle grid's state to the stream, for a call on the caller's thread.
void to_stream(pipeline& p) {
    stream& s = *p.s;
    if (p.seams != nullptr) {
        detail::front_state st{};
        st.index = p.index;
        st.sos_m0 = p.m0;
        st.sos_m1 = p.m1;
        seams_stop(*p.seams, st);
        p.index = st.index;
        p.m0 = st.sos_m0;
        p.m1 = st.sos_m1;
    }
    s.index_state = p.index;
    s.sos_m0 = p.m0;
    s.sos_m1 = p.m1;
    s.lin_at = FIR_HISTORY;
    for (int q = 0; q < FIR_HISTORY; ++q) {
        for (int k = 0; k < E && q + k < FIR_HISTORY; ++k) {
            s.lin[E * q + k] = p.history[q + k];
        }
    }
}

// Starts a new grid at the stream's place.
void from_stream(pipeline& p) {
    const stream& s = *p.s;
    if (p.seams != nullptr) {
        detail::front_state unused{};
        seams_stop(*p.seams, unused);  // the grid starts anew at the stream's state
    }
    p.index = s.index_state;
    p.m0 = s.sos_m0;
    p.m1 = s.sos_m1;
    for (int i = 0; i < FIR_HISTORY; ++i) {
        p.history[i] = s.lin[E * (s.lin_at - FIR_HISTORY + i)];
    }
    p.base = p.horizon = p.sec_next = p.fir_next = p.at_block = 0;
    p.at_offset = 0;
}

// The outputs of a call: unrounded doubles, samples, or rounded doubles.
enum class output { f64, s16, rounded };

// Values offset ... offset + n - 1 of a block into the outputs.
void combine(pipeline& p, const slot& sl, int offset, const double* in, double* out, int n) {
    stream& s = *p.s;
    const double* noise = sl.noise + offset;
    if (sl.bounded) {
        // Filtered for rounded outputs: these need the plain sum.
        for (int i = 0; i < n; ++i) {
            p.exact[i] = detail::exact_fir(sl.y + FIR_HISTORY + offset + i);
        }
        noise = p.exact;
    }
    detail::front_state st{};
    st.prev_in = s.prev_in;
    st.prev_out = s.prev_out;
    s.kernel->dc_combine(st, s.signal_gain, in, noise, out, n);
    s.prev_in = st.prev_in;
    s.prev_out = st.prev_out;
}

// Rounded samples of values offset ... offset + n - 1 of a block, from their
// DC-removed inputs x.
void combine_rounded(pipeline& p, const slot& sl, int offset, const double* x, std::int16_t* out,
                     int n) {
    const stream& s = *p.s;
    const double* lo = sl.noise + offset;
    const double* hi = sl.bounded ? sl.hi + offset : lo;  // plain values bound themselves
    const double* y = sl.y + FIR_HISTORY + offset;
    const std::int32_t left = s.kernel->combine_bounded(s.signal_gain, lo, hi, x, out, n, 0,
                                                        p.undecided, p.undecided_x);
    for (std::int32_t j = 0; j < left; ++j) {
        const std::int32_t i = p.undecided[j];
        out[i] = to_sample((s.signal_gain + detail::exact_fir(y + i)) * p.undecided_x[j]);
    }
    p.fallbacks += static_cast<std::uint64_t>(left);
    p.saturated += count_saturated(s.signal_gain, lo, hi, x, sl.bounded ? y : nullptr, out, n);
}

void combine_rounded(pipeline& p, const slot& sl, int offset, const double* x, double* out,
                     int n) {
    combine_rounded(p, sl, offset, x, p.samples, n);
    for (int i = 0; i < n; ++i) {
        out[i] = p.samples[i];
    }
}

void here(stream& s, const double* in, double* out, std::size_t count, output kind) {
    if (kind == output::rounded) {
        // The plain path, rounded: the stream computes nothing ahead of the grid.
        std::int16_t samples[STREAM_CHUNK];
        double values[STREAM_CHUNK];
        for (std::size_t at = 0; at < count;) {
            const std::size_t n = std::min<std::size_t>(count - at, STREAM_CHUNK);
            stream_process_f64_here(s, in + at, values, n);
            s.kernel->to_s16(values, samples, n);
            for (std::size_t i = 0; i < n; ++i) {
                out[at + i] = samples[i];
                s.saturated += saturates(values[i]) ? 1 : 0;
            }
            at += n;
        }
        return;
    }
    stream_process_f64_here(s, in, out, count);
}

void here(stream& s, const std::int16_t* in, std::int16_t* out, std::size_t count, output) {
    stream_process_s16_here(s, in, out, count);
}

// Starts helpers up to p.wanted, under the lock. A helper that cannot start is
// done without: with none, the caller takes every task itself.
void restart_helpers(pipeline& p) {
    p.restart = false;
    try {
        while (static_cast<int>(p.helpers.size()) < p.wanted) {
            p.helpers.emplace_back(helper, std::ref(p), static_cast<int>(p.helpers.size()));
        }
    } catch (const std::exception&) {
        // std::system_error or std::bad_alloc: fewer helpers, the same values.
    }
}

// ------------------------------------------------------------------- fork
//
// A fork copies the streams but only the forking thread. Before it, every
// threaded stream stops handing out tasks and waits for the tasks being run,
// and stays locked through the fork, so the copy holds a consistent grid: in
// the parent everything goes on, and the child forgets the helpers it never
// had (their threads, their waits) and starts new ones at its next call.

struct registry {
    std::mutex lock;
    std::vector<pipeline*> live;  // the threaded streams of this process
};

registry& streams() {
    static registry* r = new registry;  // never destroyed: a fork may come at exit
    return *r;
}

void before_fork() {
    registry& r = streams();
    r.lock.lock();
    for (pipeline* p : r.live) {
        std::unique_lock<std::mutex> held(p->lock);
        p->pausing = true;
        p->quiet.wait(held, [p] { return p->running == 0; });
        held.release();  // locked until after the fork
    }
}

void after_fork_parent() {
    registry& r = streams();
    for (pipeline* p : r.live) {
        p->pausing = false;
        wake(*p);
        p->lock.unlock();
    }
    r.lock.unlock();
}

void after_fork_child() {
    registry& r = streams();
    for (pipeline* p : r.live) {
        // The helpers' threads and their waits do not exist here: new, empty
        // objects take their storage (the old ones are never destroyed:
        // joining a thread of the parent would never return).
        new (&p->helpers) std::vector<std::thread>();
        new (&p->work) std::condition_variable();
        new (&p->ready) std::condition_variable();
        new (&p->quiet) std::condition_variable();
        std::fill(std::begin(p->sleeping), std::end(p->sleeping), 0);
        std::fill(std::begin(p->spinning), std::end(p->spinning), 0);
        p->pausing = false;
        p->restart = p->wanted > 0;
        p->lock.unlock();
    }
    r.lock.unlock();
}

// Registers p with the fork handlers (installed with the first threaded stream).
void enlist(pipeline* p) {
    static const int installed = pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    (void)installed;
    registry& r = streams();
    const std::lock_guard<std::mutex> held(r.lock);
    r.live.push_back(p);
}

void discharge(pipeline* p) {
    registry& r = streams();
    const std::lock_guard<std::mutex> held(r.lock);
    r.live.erase(std::remove(r.live.begin(), r.live.end(), p), r.live.end());
}

template <typename T>
void process(pipeline& p, const T* in, T* out, std::size_t count, output kind) {
    stream& s = *p.s;
    if (count == 0) {
        return;
    }
    p.rounded.store(kind != output::f64, std::memory_order_relaxed);
    std::unique_lock<std::mutex> held(p.lock);
    if (p.restart) {
        restart_helpers(p);
    }
    if (count < ALONE_BELOW && idle(p)) {
        // No helper may take the next block's section while the stream
        // works on its own.
        p.horizon = p.sec_next;
        to_stream(p);
        held.unlock();
        here(s, in, out, count, kind);
        held.lock();
        from_stream(p);
        return;
    }
    // The helpers read the table once they see the new horizon.
    stream_ensure_table(s);
    const std::int64_t need =
        p.at_block + static_cast<std::int64_t>(
                         (static_cast<std::size_t>(p.at_offset) + count + BLOCK - 1) / BLOCK);
    const std::int64_t ahead = std::min(LOOKAHEAD_MAX, p.released / 4);
    if (need + ahead > p.horizon) {
        p.horizon = need + ahead;
    }
    // Rounded outputs: the DC removal runs as a task of its own, piece by
    // piece, so that it overlaps the decisions.
    const bool split = kind != output::f64;
    if (split) {
        p.dc_in = in;
        p.dc_s16 = sizeof(T) == sizeof(std::int16_t);
        p.dc_count = count;
        p.dc_first = std::min<std::size_t>(static_cast<std::size_t>(BLOCK - p.at_offset), count);
        p.dc_pieces = static_cast<std::int64_t>(1 + (count - p.dc_first + BLOCK - 1) / BLOCK);
        p.dc_next = 0;
        p.dc_used = 0;
        p.dc_done.store(0, std::memory_order_relaxed);
    }
    wake(p);
    std::int64_t piece = 0;
    for (std::size_t done = 0; done < count; ++piece) {
        slot& sl = p.of(p.at_block);
        const auto ready = [&] { return sl.fir_done && (!split || p.dc_next > piece); };
        // Waits for the block (and the piece's DC removal). The caller takes
        // the DC removal when no helper has; other tasks only while every
        // helper is busy: a task of its own would delay the blocks it has to
        // combine.
        while (!ready()) {
            task t;
            // With a helper for the chain, the caller leaves the sections to it.
            const role mine = p.helpers.size() < 2 ? role::any : role::filter;
            if ((split && dc_open(p) && take(p, t, role::filter)) ||
                (asleep(p) == 0 && take_and_pass_on(p, t, mine))) {
                held.unlock();
                run(p, t);
                held.lock();
                finish(p, t);
                continue;
            }
            wake(p);
            held.unlock();
            const auto until = std::chrono::steady_clock::now() + SPIN;
            while (!sl.filtered.load(std::memory_order_acquire) ||
                   (split && p.dc_done.load(std::memory_order_acquire) <= piece)) {
                for (int i = 0; i < 16; ++i) {
                    pause();
                }
                if (std::chrono::steady_clock::now() > until) {
                    break;
                }
            }
            held.lock();
            if (!ready()) {
                p.ready.wait(held);
            }
        }
        const int offset = p.at_offset;
        held.unlock();
        const int n = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(BLOCK - offset), count - done));
        if (split) {
            combine_rounded(p, sl, offset, p.x[piece % X_SLOTS], out + done, n);
        } else {
            if constexpr (sizeof(T) == sizeof(double)) {
                combine(p, sl, offset, in + done, out + done, n);
            }
        }
        done += static_cast<std::size_t>(n);
        held.lock();
        p.at_offset += n;
        if (split) {
            p.dc_used = piece + 1;
        }
        if (p.at_offset == BLOCK) {
            sl.fir_done = false;
            sl.filtered.store(false, std::memory_order_relaxed);
            ++p.base;
            ++p.released;
            ++p.at_block;
            p.at_offset = 0;
        }
        wake(p);
    }
    if (split) {
        p.dc_pieces = 0;
        p.dc_next = 0;
        p.dc_used = 0;
        p.dc_in = nullptr;
    }
}

}  // namespace

pipeline* pipeline_start(stream& s, int threads, int* error) {
    auto* p = new (std::nothrow) pipeline;
    if (p == nullptr) {
        *error = TALVERNO_ERR_ALLOC;
        return nullptr;
    }
    threads = std::min(threads, USEFUL_THREADS);
    p->s = &s;
    p->wanted = threads - 1;

    from_stream(*p);
    try {
        enlist(p);
    } catch (const std::exception&) {
        delete p;
        *error = TALVERNO_ERR_ALLOC;
        return nullptr;
    }
    try {
        // Under the lock: a fork meanwhile waits for the helpers' vector.
        const std::lock_guard<std::mutex> held(p->lock);
        p->helpers.reserve(static_cast<std::size_t>(threads - 1));
        for (int i = 1; i < threads; ++i) {
            p->helpers.emplace_back(helper, std::ref(*p), i - 1);
        }
    } catch (const std::exception&) {
        // std::system_error from a thread, or std::bad_alloc.
        pipeline_stop(p);
        *error = TALVERNO_ERR_THREAD_START;
        return nullptr;
    }
    return p;
}

void pipeline_stop(pipeline* p) {
    if (p == nullptr) {
        return;
    }
    discharge(p);
    {
        const std::lock_guard<std::mutex> held(p->lock);
        p->stopping = true;
    }
    p->work.notify_all();
    for (std::thread& t : p->helpers) {
        t.join();
    }
    seams_destroy(p->seams);
    delete p;
}

void pipeline_process_f64(pipeline& p, const double* in, double* out, std::size_t count) {
    process(p, in, out, count, output::f64);
}

void pipeline_process_s16(pipeline& p, const std::int16_t* in, std::int16_t* out,
                          std::size_t count) {
    process(p, in, out, count, output::s16);
}

void pipeline_process_rounded(pipeline& p, const double* in, double* out, std::size_t count) {
    process(p, in, out, count, output::rounded);
}

std::uint64_t pipeline_fallbacks(const pipeline& p) {
    return p.fallbacks;
}

std::uint64_t pipeline_saturated(const pipeline& p) {
    return p.saturated;
}

bool pipeline_use_seams(pipeline& p, const seam_settings& settings) {
    seams_destroy(p.seams);
    p.seams = seams_create(settings);
    return p.seams != nullptr;
}

detail::seam_report pipeline_seam_report(pipeline& p) {
    // A helper may still be drawing ahead: the report once no section is in hand.
    std::unique_lock<std::mutex> held(p.lock);
    while (p.sec_busy) {
        held.unlock();
        std::this_thread::yield();
        held.lock();
    }
    return seams_report(p.seams);
}

}  // namespace mnru
