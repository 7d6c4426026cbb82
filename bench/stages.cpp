// Per-stage speed of the plain (oracle) and fast code, per sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mnru/coefficients.h"
#include "mnru/kernel.h"
#include "mnru/kernel_impl.h"
#include "mnru/mnru.h"
#include "mnru/noise.h"
#include "mnru/stream.h"
#include "mnru/test_seams.h"
#include "mnru/your_filtering_routines.h"
#include "talverno/talverno.h"
#include "tests/oracle/plain_mnru.h"

namespace {

// Samples per iteration wherever finish() reports the rate. A benchmark with another length must
// set its own item count.
constexpr int BLOCK = 256;

// Repeatable pseudo-random whole numbers from a 32-bit congruential generator whose product wraps
// modulo 2^32. The signed shift by 17 keeps the top 15 bits, so values lie in -16384 ... 16383 and
// fit 16-bit samples. The first state is 1664525 + 1013904223 = 1015568748, which gives 7748.
std::vector<double> test_signal(std::size_t n) {
    std::vector<double> v(n);
    std::uint32_t x = 1;
    for (auto& s : v) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<double>(static_cast<std::int32_t>(x) >> 17);
    }
    return v;
}

// The filter's working buffer in the kernels' expanded form: a history of
// P50_TAPS - 1 values, then n more.
struct lin_buffer {
    // The 8 spare doubles leave room to move the start up to a 64-byte boundary, which takes at
    // most 7 steps of 8 bytes. src.e points into values, so a copied lin_buffer would still point
    // at the original's storage.
    explicit lin_buffer(int n)
        : values(static_cast<std::size_t>(mnru::detail::EXPANDED) * (history + n) + 8) {
        double* base = values.data();
        while (reinterpret_cast<std::uintptr_t>(base) % 64 != 0) {
            ++base;  // on a cache line
        }
        src.e = base;
    }
    // Row r gets v[r], v[r + 1] and so on, one per column: v[5] goes to row 5 column 0, row 4
    // column 1, row 3 column 2, up to E columns. The test t <= j keeps the unsigned row number
    // from wrapping below 0. Columns that would need values past the end of v stay 0. v may hold
    // at most history + n values.
    void fill(const std::vector<double>& v) {
        constexpr int E = mnru::detail::EXPANDED;
        for (std::size_t j = 0; j < v.size(); ++j) {
            for (std::size_t t = 0; t < E && t <= j; ++t) {
                src.e[E * (j - t) + t] = v[j];
            }
        }
    }
    static constexpr int history = mnru::P50_TAPS - 1;
    std::vector<double> values;
    mnru::detail::expanded src{};
};

// Must come before a benchmark uses detail::active() or MNRU_run, which take no kernel argument.
// All kernels are registered on every machine, so one that can't run here is reported as skipped;
// the caller has to return at once on false.
bool select(benchmark::State& state, mnru::kernel k) {
    if (!mnru::use_kernel(k)) {
        state.SkipWithError("kernel not supported here");
        return false;
    }
    state.SetLabel(mnru::kernel_name(k));
    return true;
}

// Makes the library report samples per second: 1000 iterations count as 256000 items.
void finish(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * BLOCK);
}

// Noise values: one Gaussian draw per sample.
template <typename GaussNoise>
void noise_values(benchmark::State& state, GaussNoise gauss_noise) {
    // With this start state the first gauss_noise call builds the table and stores its address in
    // table. That call is inside the timed loop, so the build's cost is spread over the
    // iterations.
    std::uint8_t pending = 1;
    float* table = nullptr;
    std::vector<double> out(BLOCK);
    for (auto _ : state) {
        for (int i = 0; i < BLOCK; ++i) {
            out[i] = gauss_noise(pending, table);
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The table was allocated by gauss_noise with the C allocator and belongs to the caller, hence
    // free and not delete.
    std::free(table);
    finish(state);
}

void BM_noise_plain(benchmark::State& state) {
    noise_values(state, plain::gauss_noise);
}

// Shares its loop with BM_noise_plain, so the two differ only in the gauss_noise they call.
void BM_noise_fast(benchmark::State& state) {
    noise_values(state, mnru::gauss_noise);
}

// Noise values, gain, high-pass section and DC removal in the fast code's fused pass.
void BM_front_fast(benchmark::State& state, mnru::kernel k) {
    if (!select(state, k)) {
        return;
    }
    std::uint8_t pending = 1;
    float* table = nullptr;
    // Called only for its side effect of building the table; the value drawn is dropped.
    mnru::gauss_noise(pending, table);
    std::vector<double> in = test_signal(BLOCK);
    lin_buffer shaped(BLOCK);
    std::vector<std::int32_t> fixed(GAUSS_TABLE_SIZE);
    for (int i = 0; i < GAUSS_TABLE_SIZE; ++i) {
        // The kernels read the table as scaled 32-bit integers. The cast cuts toward zero.
        fixed[i] = static_cast<std::int32_t>(table[i] * mnru::detail::GAUSS_FIXED_SCALE);
    }
    // Set up once and not reset between iterations, so each block goes on from the filter and
    // generator state the last one left.
    mnru::detail::front_state st{};
    st.table = fixed.data();
    st.index = 12345;
    st.noise_gain = 0.3;
    st.sos = mnru::HP115_SOS.data();
    const std::vector<double> fresh = in;
    for (auto _ : state) {
        // A fresh input each time: DC removal repeated on its own output
        // would decay into subnormal numbers.
        std::copy(fresh.begin(), fresh.end(), in.begin());
        mnru::detail::active().front(st, shaped.src, shaped.history, in.data(), BLOCK);
        benchmark::DoNotOptimize(shaped.values.data());
    }
    std::free(table);
    finish(state);
}

void BM_highpass_plain(benchmark::State& state) {
    std::vector<double> in = test_signal(BLOCK), out(BLOCK);
    // The filter memory carries over from block to block, as in a running stream, while in is
    // never overwritten and needs no refresh.
    double mem[2] = {0.0, 0.0};
    for (auto _ : state) {
        plain::filter_sos(in.data(), out.data(), BLOCK, mnru::HP115_SOS.data(), 2, mem);
        benchmark::DoNotOptimize(out.data());
    }
    finish(state);
}

void BM_highpass_fast(benchmark::State& state) {
    std::vector<double> in = test_signal(BLOCK), out(BLOCK);
    double mem[2] = {0.0, 0.0};
    for (auto _ : state) {
        mnru::filter_sos(in.data(), out.data(), BLOCK, mnru::HP115_SOS.data(), 2, mem);
        benchmark::DoNotOptimize(out.data());
    }
    finish(state);
}

void BM_speech_shape_plain(benchmark::State& state) {
    // The delay line holds one value per tap, starts silent and is kept across iterations.
    std::vector<double> in = test_signal(BLOCK), out(BLOCK), delay(mnru::P50_TAPS, 0.0);
    for (auto _ : state) {
        plain::filter_fir(in.data(), out.data(), BLOCK, mnru::P50_FIR.data(), mnru::P50_TAPS,
                          delay.data());
        benchmark::DoNotOptimize(out.data());
    }
    finish(state);
}

// The filter kernel alone, on its linear working buffer.
void BM_speech_shape_fast(benchmark::State& state, mnru::kernel k) {
    if (!select(state, k)) {
        return;
    }
    lin_buffer lin(BLOCK);
    // The first output already needs P50_TAPS - 1 earlier samples, so the signal covers the
    // history too. Expanding here, before the loop, keeps it out of the time;
    // BM_speech_shape_block times it as well.
    lin.fill(test_signal(lin.history + BLOCK));
    std::vector<double> out(BLOCK);
    for (auto _ : state) {
        mnru::detail::active().fir(mnru::p50_expanded(), mnru::P50_TAPS, lin.src, lin.history,
                                   out.data(), BLOCK);
        benchmark::DoNotOptimize(out.data());
    }
    finish(state);
}

// The filter as a stream's helper runs it: a block of 4096 plain section
// outputs after their history, expanded, then filtered.
void BM_speech_shape_block(benchmark::State& state, mnru::kernel k) {
    if (!select(state, k)) {
        return;
    }
    constexpr int N = 4096;
    // An expanded row also holds the values that follow its own, as lin_buffer::fill shows, so the
    // last rows need input beyond history + N. The 3 extra samples provide it.
    const std::vector<double> y = test_signal(lin_buffer::history + N + 3);
    lin_buffer lin(N);
    std::vector<double> out(N);
    for (auto _ : state) {
        mnru::detail::active().expand(y.data(), lin.src, lin_buffer::history + N);
        mnru::detail::active().fir(mnru::p50_expanded(), mnru::P50_TAPS, lin.src, lin.history,
                                   out.data(), N);
        benchmark::DoNotOptimize(out.data());
    }
    // finish() would count BLOCK samples per iteration and report a rate 4096 / 256 = 16 times too
    // low.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * N);
}

// Gaussian values and the high-pass section, as a stream's helper makes them.
void BM_section_fast(benchmark::State& state, mnru::kernel k) {
    if (!select(state, k)) {
        return;
    }
    std::uint8_t pending = 1;
    float* table = nullptr;
    mnru::gauss_noise(pending, table);
    std::vector<std::int32_t> fixed(GAUSS_TABLE_SIZE);
    for (int i = 0; i < GAUSS_TABLE_SIZE; ++i) {
        fixed[i] = static_cast<std::int32_t>(table[i] * mnru::detail::GAUSS_FIXED_SCALE);
    }
    std::vector<double> out(BLOCK);
    // The same state as in BM_front_fast, but this step takes no input signal, so the loop has
    // nothing to refresh.
    mnru::detail::front_state st{};
    st.table = fixed.data();
    st.index = 12345;
    st.noise_gain = 0.3;
    st.sos = mnru::HP115_SOS.data();
    for (auto _ : state) {
        mnru::detail::active().section(st, out.data(), BLOCK);
        benchmark::DoNotOptimize(out.data());
    }
    std::free(table);
    finish(state);
}

// The program's conversions: samples to doubles and back, rounded and
// saturated.
void BM_convert(benchmark::State& state, mnru::kernel k) {
    if (!select(state, k)) {
        return;
    }
    // These are whole numbers well inside the 16-bit range, so the conversions run without a value
    // that is actually rounded or clipped.
    const std::vector<double> v = test_signal(BLOCK);
    std::vector<std::int16_t> s(BLOCK);
    std::vector<double> back(BLOCK);
    for (auto _ : state) {
        mnru::detail::active().to_s16(v.data(), s.data(), BLOCK);
        mnru::detail::active().from_s16(s.data(), back.data(), BLOCK);
        benchmark::DoNotOptimize(back.data());
    }
    finish(state);
}

// What the caller of a stream with helper threads does per sample: DC
// removal, combination with the shaped noise, conversion.
void BM_dc_combine_s16(benchmark::State& state, mnru::kernel k) {
    if (!select(state, k)) {
        return;
    }
    const std::vector<double> noise = test_signal(BLOCK);
    std::vector<std::int16_t> in(BLOCK), out(BLOCK);
    for (int i = 0; i < BLOCK; ++i) {
        // A quarter of the noise, cut toward zero, gives -4096 ... 4095: 7748 becomes 1937. Even a
        // plain sum with the noise, at most 16383 + 4095 = 20478, stays inside 16 bits.
        in[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(noise[static_cast<std::size_t>(i)] / 4);
    }
    mnru::detail::front_state st{};
    for (auto _ : state) {
        mnru::detail::active().dc_combine_s16(st, 1.0, in.data(), noise.data(), out.data(), BLOCK);
        benchmark::DoNotOptimize(out.data());
    }
    finish(state);
}

// Takes either MNRU_run through the same three steps: OP_INIT once, OP_PROCESS per iteration,
// OP_RELEASE at the end. Only the middle step is timed, together with the copy that restores the
// input, which costs both versions the same.
template <typename Run>
void whole_block(benchmark::State& state, Run run) {
    const std::vector<double> signal = test_signal(BLOCK);
    std::vector<double> in = signal, out(BLOCK);
    MNRU_context ctx;
    // ctx is an uninitialised local, so its pointers are set to null before the first call sees
    // them.
    ctx.noise = nullptr;
    ctx.gauss_table = nullptr;
    run(OP_INIT, &ctx, in.data(), out.data(), BLOCK, 314159265, MODE_MODULATED, 20.0);
    for (auto _ : state) {
        in = signal;
        run(OP_PROCESS, &ctx, in.data(), out.data(), BLOCK, 314159265, MODE_MODULATED, 20.0);
        benchmark::DoNotOptimize(out.data());
    }
    // Has to follow the loop: nothing else in this function gives back what the context holds. No
    // samples are passed, so the buffers are null and the length 0.
    run(OP_RELEASE, &ctx, nullptr, nullptr, 0, 0, 0, 0.0);
    finish(state);
}

void BM_block_plain(benchmark::State& state) {
    whole_block(state, plain::MNRU_run);
}

// MNRU_run has no kernel parameter, so select() must succeed first.
void BM_block_fast(benchmark::State& state, mnru::kernel k) {
    if (select(state, k)) {
        whole_block(state, MNRU_run);
    }
}

// The Gaussian table's build, as the scalar loop with the C library's exp
// did it and as each kernel does it, per table.
void BM_table_scalar(benchmark::State& state) {
    std::vector<float> table(GAUSS_TABLE_SIZE);
    std::uint32_t seed = 0;
    for (auto _ : state) {
        // A new seed per iteration averages over tables that need different numbers of tries.
        // BM_table also counts up from seed 0, so both builds go through the same seeds.
        mnru::uniform_generator g{mnru::seed_start(seed++).uniform, 1};
        for (float& value : table) {
            double x = 0.0;
            // Rejection sampling: x is uniform over -8 ... 8 and is kept with probability exp(-x^2
            // / 8), a Gaussian shape with standard deviation 2. For u = 0.5, x is 0 and p is 1;
            // for u = 0.75, x is 4 and p about 0.135. About 31 % of tries succeed, so an entry
            // takes some 3.2 pairs of draws. Each try draws u first and then v; swapping them
            // would give a different table for the same seed.
            for (;;) {
                const double u = mnru::uniform_draw(g);
                x = u * 16.0 - 8.0;
                const double p = std::exp(-x * x / 8.0);
                const double v = mnru::uniform_draw(g);
                if (p >= v) {
                    break;
                }
            }
            value = static_cast<float>(x);
        }
        benchmark::DoNotOptimize(table.data());
    }
}

void BM_table(benchmark::State& state, mnru::kernel k) {
    if (!select(state, k)) {
        return;
    }
    std::vector<float> table(GAUSS_TABLE_SIZE);
    std::uint32_t seed = 0;
    for (auto _ : state) {
        mnru::uniform_generator g{mnru::seed_start(seed++).uniform, 1};
        // The kernel's functions are passed in directly here; select() above still matters for the
        // support check and the label.
        mnru::build_gauss_table(table.data(), g, mnru::detail::entries(k));
        benchmark::DoNotOptimize(table.data());
    }
}

// A stream's calls on 4800 samples (0.1 s): the first call of a new stream
// (which builds its table; each stream its own seed), and a later call.
// Times only the calls.
constexpr int CALL = 4800;

// The cast to 16 bits loses nothing, because test_signal gives whole numbers in -16384 ... 16383.
std::vector<std::int16_t> call_input() {
    const std::vector<double> v = test_signal(CALL);
    std::vector<std::int16_t> s(CALL);
    for (int i = 0; i < CALL; ++i) {
        s[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(v[static_cast<std::size_t>(i)]);
    }
    return s;
}

// A steady clock can't jump when the system time is set, and SetIterationTime expects seconds as a
// double.
double seconds_of(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void BM_first_call(benchmark::State& state, mnru::kernel k) {
    if (!select(state, k)) {
        return;
    }
    const std::vector<std::int16_t> in = call_input();
    std::vector<std::int16_t> out(CALL);
    std::uint32_t seed = 1;
    for (auto _ : state) {
        int error = 0;
        // Every iteration needs a stream of its own, since only a stream's first call builds the
        // table. Creating it before the clock is read, and destroying it after the time is stored,
        // keeps both out of the result.
        talverno_stream* st = mnru::create_on_kernel(20.0, 'M', seed++, k, &error);
        const auto from = std::chrono::steady_clock::now();
        talverno_process_s16(st, in.data(), out.data(), CALL);
        state.SetIterationTime(seconds_of(from));
        benchmark::DoNotOptimize(out.data());
        talverno_destroy(st);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * CALL);
}

void BM_warm_call(benchmark::State& state, mnru::kernel k) {
    if (!select(state, k)) {
        return;
    }
    const std::vector<std::int16_t> in = call_input();
    std::vector<std::int16_t> out(CALL);
    int error = 0;
    talverno_stream* st = mnru::create_on_kernel(20.0, 'M', 1, k, &error);
    // An untimed call that gets the table built, so that the loop measures later calls only. The
    // same stream then runs on through all iterations.
    talverno_process_s16(st, in.data(), out.data(), CALL);
    for (auto _ : state) {
        const auto from = std::chrono::steady_clock::now();
        talverno_process_s16(st, in.data(), out.data(), CALL);
        state.SetIterationTime(seconds_of(from));
        benchmark::DoNotOptimize(out.data());
    }
    talverno_destroy(st);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * CALL);
}

}  // namespace

// The least time of the repetitions: on a shared machine the other
// statistics mostly measure the neighbours.
double least(const std::vector<double>& v) {
    // v must not be empty, as the end iterator would be dereferenced. The library passes one value
    // per repetition and computes statistics only from two repetitions up, so the "min" row needs
    // --benchmark_repetitions.
    return *std::min_element(v.begin(), v.end());
}

// ComputeStatistics adds "min" to the library's own mean, median and deviation; it doesn't replace
// them.
BENCHMARK(BM_noise_plain)->ComputeStatistics("min", least);
BENCHMARK(BM_noise_fast)->ComputeStatistics("min", least);
// The second argument becomes part of the name, as in BM_front_fast/portable, and the third is
// passed as k. A further kernel needs its own line in each such group.
BENCHMARK_CAPTURE(BM_front_fast, portable, mnru::kernel::portable)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_front_fast, avx2, mnru::kernel::avx2)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_front_fast, avx512, mnru::kernel::avx512)->ComputeStatistics("min", least);
BENCHMARK(BM_highpass_plain)->ComputeStatistics("min", least);
BENCHMARK(BM_highpass_fast)->ComputeStatistics("min", least);
BENCHMARK(BM_speech_shape_plain)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_speech_shape_fast, portable, mnru::kernel::portable)
    ->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_speech_shape_fast, avx2, mnru::kernel::avx2)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_speech_shape_fast, avx512, mnru::kernel::avx512)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_speech_shape_block, portable, mnru::kernel::portable)
    ->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_speech_shape_block, avx2, mnru::kernel::avx2)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_speech_shape_block, avx512, mnru::kernel::avx512)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_section_fast, portable, mnru::kernel::portable)
    ->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_section_fast, avx2, mnru::kernel::avx2)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_section_fast, avx512, mnru::kernel::avx512)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_convert, portable, mnru::kernel::portable)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_convert, avx2, mnru::kernel::avx2)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_convert, avx512, mnru::kernel::avx512)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_dc_combine_s16, portable, mnru::kernel::portable)
    ->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_dc_combine_s16, avx2, mnru::kernel::avx2)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_dc_combine_s16, avx512, mnru::kernel::avx512)->ComputeStatistics("min", least);
BENCHMARK(BM_block_plain)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_block_fast, portable, mnru::kernel::portable)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_block_fast, avx2, mnru::kernel::avx2)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_block_fast, avx512, mnru::kernel::avx512)->ComputeStatistics("min", least);

// The table benchmarks set no item count, so they show time per table and no sample rate.
BENCHMARK(BM_table_scalar)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_table, portable, mnru::kernel::portable)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_table, avx2, mnru::kernel::avx2)->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_table, avx512, mnru::kernel::avx512)->ComputeStatistics("min", least);
// UseManualTime makes the library use the values given to SetIterationTime. Without it the whole
// loop body would count, including creating and destroying the stream.
BENCHMARK_CAPTURE(BM_first_call, portable, mnru::kernel::portable)
    ->UseManualTime()
    ->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_first_call, avx2, mnru::kernel::avx2)
    ->UseManualTime()
    ->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_first_call, avx512, mnru::kernel::avx512)
    ->UseManualTime()
    ->ComputeStatistics("min", least);
// Manual time here too, so that first and later calls are measured the same way and can be
// compared.
BENCHMARK_CAPTURE(BM_warm_call, portable, mnru::kernel::portable)
    ->UseManualTime()
    ->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_warm_call, avx2, mnru::kernel::avx2)->UseManualTime()->ComputeStatistics("min", least);
BENCHMARK_CAPTURE(BM_warm_call, avx512, mnru::kernel::avx512)
    ->UseManualTime()
    ->ComputeStatistics("min", least);

// Expands to main, which reads the library's options, such as --benchmark_filter to pick
// benchmarks by name, and runs those registered above.
BENCHMARK_MAIN();
