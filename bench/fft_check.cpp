// The rounded outputs' FFT filter on a long run:
//   1. every FFT value of the stream's noise against the plain sum, within
//      its bound: the worst |FFT - plain| / bound;
//   2. the whole stream (16-bit samples, the rounded path) against the plain
//      path (unrounded doubles, rounded): byte identity, fallbacks, times;
//   3. the filter alone, per sample: the direct sum and the FFT.
// Usage: talverno_fft_check [SECONDS [Q [MODE [INPUT [KERNEL [THREADS]]]]]]
//   SECONDS of audio (default 3600), Q (20), MODE M or N, INPUT speech, clipped
//   (speech times 8, saturated) or white (full-scale white noise), KERNEL
//   portable, avx2, avx512 or best, THREADS of the rounded stream (1).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "mnru/coefficients.h"
#include "mnru/fft_filter.h"
#include "mnru/kernel.h"
#include "mnru/kernel_impl.h"
#include "mnru/stream.h"
#include "mnru/test_seams.h"
#include "talverno/talverno.h"

namespace {

constexpr std::size_t RATE = 48000;
// The filter reaches back this many samples before the current one, so each block needs H earlier
// values in front of it.
constexpr int H = mnru::P50_TAPS - 1;
constexpr int E = mnru::detail::EXPANDED;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Time stamp counter for the cycle figures. On other processors it is constantly 0, so those
// figures print as 0 while the nanosecond times stay valid.
std::uint64_t ticks() {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

std::vector<std::int16_t> make_input(const std::string& kind, std::size_t n) {
    std::vector<std::int16_t> out(n);
    if (kind == "white") {
        // The seed is fixed, so every run gets the same noise, and it must not be zero: a xorshift
        // state of zero stays zero for ever.
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& s : out) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            s = static_cast<std::int16_t>(static_cast<int>(x % 65536u) - 32768);
        }
        return out;
    }
    std::ifstream f(TALVERNO_SAMPLE, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Two bytes make one sample in the machine's own byte order; an odd last byte is dropped.
    std::vector<std::int16_t> one(bytes.size() / 2);
    std::memcpy(one.data(), bytes.data(), one.size() * 2);
    const int gain = kind == "clipped" ? 8 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        // The product is formed as an int, so it can't overflow before the clamp: with gain 8 a
        // sample of 5000 becomes 40000 and is saturated to 32767. The index wraps, which repeats
        // the recording until n samples are filled.
        out[i] = static_cast<std::int16_t>(std::clamp(gain * one[i % one.size()], -32768, 32767));
    }
    return out;
}

// Any other name, a misspelt one included, selects the best kernel; the heading main prints shows
// which one was taken.
mnru::kernel kernel_named(const std::string& name) {
    if (name == "portable") {
        return mnru::kernel::portable;
    }
    if (name == "avx2") {
        return mnru::kernel::avx2;
    }
    if (name == "avx512") {
        return mnru::kernel::avx512;
    }
    return mnru::best_kernel();
}

}  // namespace

// Exits with 0 when both checks pass, 1 when a filter value leaves its bound or a sample differs,
// and 2 when this machine can't run the kernel asked for. Timings and fallbacks are only reported
// and don't affect the result.
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
    const double q = argc > 2 ? std::atof(argv[2]) : 20.0;
    const char mode = argc > 3 ? argv[3][0] : 'M';
    const std::string input = argc > 4 ? argv[4] : "speech";
    const mnru::kernel kern = kernel_named(argc > 5 ? argv[5] : "best");
    const int threads = argc > 6 ? std::atoi(argv[6]) : 1;
    if (!mnru::kernel_supported(kern)) {
        std::fprintf(stderr, "kernel not supported here\n");
        return 2;
    }
    // Rounded down to a multiple of AHEAD, because the first check works in whole blocks of that
    // length and would otherwise run past n.
    const std::size_t n = static_cast<std::size_t>(seconds * RATE) / mnru::AHEAD * mnru::AHEAD;
    const auto& k = mnru::detail::entries(kern);
    const auto& plan = mnru::detail::p50_fft_plan();
    std::printf("%.0f s (%zu samples), Q %g, mode %c, %s, kernel %s, %d thread(s)\n",
                static_cast<double>(n) / RATE, n, q, mode, input.c_str(), mnru::kernel_name(kern),
                threads);
    std::printf("bound: eps_F %.3g, eps_H %.3g, mu %.3g (units of 2^-53: %.1f, %.2f, %.2f)\n",
                plan.eps_f, plan.eps_h, plan.mu, plan.eps_f / 0x1p-53, plan.eps_h / 0x1p-53,
                plan.mu / 0x1p-53);

    // 1. Every filter value of the stream's noise against its bound.
    {
        talverno_stream* st = mnru::create_on_kernel(q, mode, 0, kern, nullptr);
        mnru::stream& s = *mnru::core_of(st);
        // Comes before the copy into fs below, which takes the table from the stream.
        mnru::stream_ensure_table(s);
        mnru::detail::front_state fs{};
        fs.table = s.gauss_fixed;
        fs.index = s.index_state;
        fs.noise_gain = s.noise_gain;
        fs.sos = mnru::HP115_SOS.data();
        const int B = mnru::AHEAD;
        // A sliding window: H values of history, then the block of B new ones. It starts as zeros,
        // so the first block is filtered as if silence came before it.
        std::vector<double> y(H + B + E, 0.0);
        std::vector<double> lo(B);
        std::vector<double> hi(B);
        std::vector<double> exact(B);
        // Room for E doubles per sample of the window, plus 8 spare ones so that the start can be
        // moved up to a 64-byte boundary without running off the end.
        std::vector<double> lin_store(static_cast<std::size_t>(E) * (H + B) + 8);
        double* lin = lin_store.data();
        while (reinterpret_cast<std::uintptr_t>(lin) % 64 != 0) {
            ++lin;
        }
        double worst = 0.0;
        double worst_bound = 0.0;
        std::uint64_t outside = 0;
        double t_fft = 0.0;
        double t_direct = 0.0;
        std::uint64_t c_fft = 0;
        std::uint64_t c_direct = 0;
        for (std::size_t at = 0; at < n; at += B) {
            // Moves the last H values of the previous window to the front as the new history. The
            // ranges may overlap; a forward copy is right here because the destination starts
            // before the source.
            std::copy(y.begin() + B, y.begin() + B + H, y.begin());
            k.section(fs, y.data() + H, B);
            auto t0 = std::chrono::steady_clock::now();
            std::uint64_t c0 = ticks();
            // Yields an interval, lo to hi, for each sample instead of a single value, so the time
            // measured includes the work on the bounds.
            k.fft_fir(plan, y.data() + H, lo.data(), hi.data(), B);
            c_fft += ticks() - c0;
            t_fft += seconds_since(t0);
            // The direct filter reads the expanded form, which the stream's
            // front writes as it goes: not timed.
            k.expand(y.data(), mnru::detail::expanded{lin}, H + B);
            t0 = std::chrono::steady_clock::now();
            c0 = ticks();
            // The plain sum over the same window, taken as the reference that the intervals have
            // to contain.
            k.fir(mnru::p50_expanded(), mnru::P50_TAPS, mnru::detail::expanded{lin}, H,
                  exact.data(), B);
            c_direct += ticks() - c0;
            t_direct += seconds_since(t0);
            for (int i = 0; i < B; ++i) {
                const double bound = 0.5 * (hi[i] - lo[i]);
                const double mid = 0.5 * lo[i] + 0.5 * hi[i];
                // Compared with the interval's own ends and not through r below, so rounding in
                // the midpoint can't change the count. Both ends belong to the interval.
                if (exact[i] < lo[i] || exact[i] > hi[i]) {
                    ++outside;
                }
                // An interval of zero width has no ratio and would divide by zero; the test above
                // still covers it. For lo 1.0, hi 1.5 and a plain sum of 1.375, the midpoint is
                // 1.25, the bound 0.25 and r 0.5; r is 1 at either end.
                if (bound > 0.0) {
                    const double r = std::fabs(exact[i] - mid) / bound;
                    if (r > worst) {
                        worst = r;
                        worst_bound = bound;
                    }
                }
            }
        }
        talverno_destroy(st);
        std::printf("filter values checked: %zu, outside their bound: %llu, worst |fft - plain| / "
                    "bound: %.3g (bound there %.3g)\n",
                    n, static_cast<unsigned long long>(outside), worst, worst_bound);
        // The last figure is direct time over FFT time, so above 1 the FFT is the faster one.
        std::printf("filter per sample: direct %.2f ns (%.1f TSC cycles), FFT %.2f ns (%.1f TSC "
                    "cycles, bounds included): %.2fx\n",
                    1e9 * t_direct / static_cast<double>(n),
                    static_cast<double>(c_direct) / static_cast<double>(n),
                    1e9 * t_fft / static_cast<double>(n),
                    static_cast<double>(c_fft) / static_cast<double>(n), t_direct / t_fft);
        if (outside != 0) {
            return 1;
        }
    }

    // 2. The whole stream: rounded path against the plain path, call by call
    //    (the input made a call at a time, so that an hour needs little memory).
    {
        // 64 seconds, 3,072,000 samples or about 6 MB, which the loop below repeats for as long as
        // the run lasts.
        const std::vector<std::int16_t> pattern = make_input(input, RATE * 64);
        // Both streams get the same settings and differ only in the thread count, so their outputs
        // can be compared sample by sample. Each carries its state from call to call and must
        // therefore be fed the same samples in the same order.
        talverno_stream* a = mnru::create_on_kernel(q, mode, 0, kern, nullptr, threads);
        talverno_stream* b = mnru::create_on_kernel(q, mode, 0, kern, nullptr);
        constexpr std::size_t CALL = 48000;
        std::vector<std::int16_t> x(CALL);
        std::vector<std::int16_t> fast(CALL);
        std::vector<double> in(CALL);
        std::vector<double> out(CALL);
        std::uint64_t differ = 0;
        double t_fast = 0.0;
        double t_plain = 0.0;
        std::uint64_t lcg = 12345;
        for (std::size_t at = 0; at < n; at += CALL) {
            // n need not be a multiple of CALL, so the last call may be shorter: 100,000 samples
            // go as 48,000, 48,000 and 4,000.
            const std::size_t m = std::min(CALL, n - at);
            for (std::size_t i = 0; i < m; ++i) {
                if (input == "white") {  // never repeating
                    // A linear congruential generator modulo 2^64. The sample comes from the top
                    // 16 bits, since the low bits of such a generator repeat after short periods.
                    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
                    x[i] = static_cast<std::int16_t>(static_cast<int>(lcg >> 48) - 32768);
                } else {
                    x[i] = pattern[(at + i) % pattern.size()];
                }
                // Passed on unscaled, so the plain path works in 16-bit sample units and its
                // output needs only rounding before the comparison.
                in[i] = x[i];
            }
            auto t0 = std::chrono::steady_clock::now();
            talverno_process_s16(a, x.data(), fast.data(), m);
            t_fast += seconds_since(t0);
            t0 = std::chrono::steady_clock::now();
            talverno_process_f64(b, in.data(), out.data(), m);
            t_plain += seconds_since(t0);
            for (std::size_t i = 0; i < m; ++i) {
                differ += mnru::to_sample(out[i]) != fast[i] ? 1 : 0;
            }
        }
        // Read before the stream is destroyed, as the count belongs to it.
        const std::uint64_t fallbacks = mnru::stream_fallbacks(*mnru::core_of(a));
        talverno_destroy(a);
        talverno_destroy(b);
        // The rate scales the count to 600 s of audio: 3 fallbacks in an hour, 172,800,000
        // samples, give 3 * 28,800,000 / 172,800,000 = 0.50.
        std::printf("stream: rounded path %.3f s, unrounded path %.3f s; samples differing: %llu; "
                    "fallbacks: %llu (%.2f per ten minutes)\n",
                    t_fast, t_plain, static_cast<unsigned long long>(differ),
                    static_cast<unsigned long long>(fallbacks),
                    static_cast<double>(fallbacks) * 600.0 * RATE / static_cast<double>(n));
        return differ == 0 ? 0 : 1;
    }
}
