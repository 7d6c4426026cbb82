// The rounded outputs' filter by FFT: its bounds hold, the decision from
// them is the plain sum's sample, and streams give the plain path's samples
// byte for byte, with fallbacks, on every kernel, thread count and cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "mnru/fft_filter.h"
#include "mnru/kernel.h"
#include "mnru/kernel_impl.h"
#include "mnru/rounded.h"
#include "mnru/stream.h"
#include "mnru/test_seams.h"
#include "talverno/talverno.h"
#include "tests/support.h"

#ifndef TALVERNO_SAMPLE
#error "TALVERNO_SAMPLE must name the bundled sample"
#endif

namespace {

using samples = std::vector<std::int16_t>;
using mnru::detail::exact_fir;
using mnru::detail::FFT_PAIR;
using mnru::detail::p50_fft_plan;

constexpr int HISTORY = mnru::P50_TAPS - 1;

#ifdef NDEBUG
constexpr std::size_t RUN_SECONDS = 150;  // per case: a few minutes of audio
#else
constexpr std::size_t RUN_SECONDS = 20;  // unoptimised builds
#endif
constexpr std::size_t RATE = 48000;

class FftFilterTest : public ::testing::TestWithParam<mnru::kernel> {
protected:
    void SetUp() override {
        if (!mnru::kernel_supported(GetParam())) {
            GTEST_SKIP() << mnru::kernel_name(GetParam()) << " is not supported here";
        }
    }
    const mnru::detail::kernel_entries& k() const { return mnru::detail::entries(GetParam()); }
};

// Values for the filter: scaled Gaussian noise, with spikes where asked.
std::vector<double> noise_values(std::size_t n, double scale, std::uint32_t seed,
                                 bool spikes = false) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, scale);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = g(rng);
        if (spikes && i % 997 == 0) {
            v[i] *= 1e6;
        }
    }
    return v;
}

TEST(FftPlan, TwiddlesAndBoundArePlausible) {
    const auto& p = p50_fft_plan();
    // The twiddles against the library's long double functions: each within
    // the plan's own error bound (both are far more accurate than that).
    long double worst = 0.0L;
    for (int h = 1; h < mnru::detail::FFT_SIZE; h <<= 1) {
        for (int i = 0; i < h; ++i) {
            const long double a = -3.141592653589793238462643383279502884L * i / h;
            const long double dr = p.twr[h + i] - std::cos(a);
            const long double di = p.twi[h + i] - std::sin(a);
            worst = std::max(worst, std::sqrt(dr * dr + di * di));
        }
    }
    EXPECT_LE(worst, p.mu);
    // Bound pieces: a few hundred units of roundoff at most, and no less
    // than the unavoidable.
    constexpr double U = std::numeric_limits<double>::epsilon() / 2;
    EXPECT_GT(p.eps_f, 10 * 4 * U);
    EXPECT_LT(p.eps_f, 100 * U);
    EXPECT_GT(p.eps_h, U);
    EXPECT_LT(p.eps_h, 8 * U);
    EXPECT_GT(p.norm_factor, 0.0);
    EXPECT_LT(p.norm_factor, 200 * U * p.h1);
    double h1 = 0.0;
    for (double c : mnru::P50_FIR) {
        h1 += std::fabs(c);
    }
    EXPECT_GE(p.h1, h1);
    EXPECT_LE(p.h1, h1 * (1 + 1e-14));
}

// Every FFT value within its bound of the plain sum, for blocks of every
// shape (a whole pair, a partial pair, single outputs) and every scale.
// The transform pair as docs/fft_filter.md describes it, one butterfly at a
// time in scalar code: forward stages by decimation in frequency (half-length
// N/2 down to 1), the product with the spectrum in bit-reversed order, inverse
// stages by decimation in time (1 up to N/2) with conjugate twiddles.
void plain_convolve(const mnru::detail::fft_plan& p, double* xr, double* xi) {
    constexpr int N = mnru::detail::FFT_SIZE;
    constexpr int G = mnru::detail::FFT_GROUP;
    for (int h = N / 2; h >= 1; h >>= 1) {
        for (int j0 = 0; j0 < N; j0 += 2 * h) {
            for (int i = 0; i < h; ++i) {
                double* ar = xr + j0;
                double* ai = xi + j0;
                const double a_r = ar[i], a_i = ai[i], b_r = ar[h + i], b_i = ai[h + i];
                const double w_r = p.twr[h + i], w_i = p.twi[h + i];
                ar[i] = a_r + b_r;
                ai[i] = a_i + b_i;
                const double d_r = a_r - b_r;
                const double d_i = a_i - b_i;
                ar[h + i] = d_r * w_r - d_i * w_i;
                ai[h + i] = d_r * w_i + d_i * w_r;
            }
        }
    }
    for (int j = 0; j < N; ++j) {
        // The spectrum is stored with each block of G * G values transposed.
        const int b = j / (G * G) * (G * G);
        const int at = b + G * (j % G) + (j - b) / G;
        const double a_r = xr[j], a_i = xi[j], h_r = p.hr[at], h_i = p.hi[at];
        xr[j] = a_r * h_r - a_i * h_i;
        xi[j] = a_r * h_i + a_i * h_r;
    }
    for (int h = 1; h < N; h <<= 1) {
        for (int j0 = 0; j0 < N; j0 += 2 * h) {
            for (int i = 0; i < h; ++i) {
                double* ar = xr + j0;
                double* ai = xi + j0;
                const double a_r = ar[i], a_i = ai[i], b_r = ar[h + i], b_i = ai[h + i];
                const double w_r = p.twr[h + i], w_i = p.twi[h + i];
                const double c_r = b_r * w_r + b_i * w_i;
                const double c_i = b_i * w_r - b_r * w_i;
                ar[i] = a_r + c_r;
                ai[i] = a_i + c_i;
                ar[h + i] = a_r - c_r;
                ai[h + i] = a_i - c_i;
            }
        }
    }
}

// Every kernel's transform performs exactly those operations, whatever its
// vectors and its grouping of stages: the same values, bit for bit, so that
// the bound proven for them holds for it.
TEST_P(FftFilterTest, TransformIsThePlainRadix2BitForBit) {
    constexpr int N = mnru::detail::FFT_SIZE;
    const auto& plan = p50_fft_plan();
    for (const double scale : {1.0, 3e4, 1e-300, 1e90}) {
        const std::vector<double> v = noise_values(2 * N, scale, 5, scale == 1.0);
        alignas(64) double xr[N];
        alignas(64) double xi[N];
        std::vector<double> er(v.begin(), v.begin() + N);
        std::vector<double> ei(v.begin() + N, v.end());
        std::copy(er.begin(), er.end(), xr);
        std::copy(ei.begin(), ei.end(), xi);
        k().fft_convolve(plan, xr, xi);
        plain_convolve(plan, er.data(), ei.data());
        for (int j = 0; j < N; ++j) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(xr[j]), std::bit_cast<std::uint64_t>(er[j]))
                << "scale " << scale << ", real part " << j;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(xi[j]), std::bit_cast<std::uint64_t>(ei[j]))
                << "scale " << scale << ", imaginary part " << j;
        }
    }
}

TEST_P(FftFilterTest, BoundsHoldTheSum) {
    const auto& p = p50_fft_plan();
    struct value_case {
        double scale;
        bool spikes;
    };
    for (const value_case c : {value_case{0.3, false}, value_case{4.0, false},
                               value_case{1e-200, false}, value_case{1e90, false},
                               value_case{1.0, true}, value_case{0.0, false}}) {
        for (int count : {1, 2, 7, 768, 769, FFT_PAIR - 1, FFT_PAIR, 3 * FFT_PAIR + 100}) {
            SCOPED_TRACE("scale " + std::to_string(c.scale) + ", count " + std::to_string(count));
            const std::vector<double> y = noise_values(HISTORY + count, c.scale, count, c.spikes);
            std::vector<double> lo(count);
            std::vector<double> hi(count);
            k().fft_fir(p, y.data() + HISTORY, lo.data(), hi.data(), count);
            double worst = 0.0;
            for (int i = 0; i < count; ++i) {
                const double f = exact_fir(y.data() + HISTORY + i);
                ASSERT_LE(lo[i], f) << i;
                ASSERT_GE(hi[i], f) << i;
                if (hi[i] > lo[i]) {
                    const double mid = 0.5 * lo[i] + 0.5 * hi[i];
                    worst = std::max(worst, std::fabs(f - mid) / (0.5 * (hi[i] - lo[i])));
                }
            }
            EXPECT_LT(worst, 1.0);
        }
    }
    // Values too large for the bound's arithmetic, or not finite: plain sums.
    for (double big : {1e200, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        std::vector<double> y = noise_values(HISTORY + 2000, 1.0, 5);
        y[HISTORY + 100] = big;
        std::vector<double> lo(2000);
        std::vector<double> hi(2000);
        k().fft_fir(p, y.data() + HISTORY, lo.data(), hi.data(), 2000);
        for (int i = 0; i < 2000; ++i) {
            const double f = exact_fir(y.data() + HISTORY + i);
            if (i >= FFT_PAIR) {  // a block of its own
                ASSERT_LE(lo[i], f) << big << " at " << i;
                ASSERT_GE(hi[i], f) << big << " at " << i;
            } else if (f == f) {
                ASSERT_EQ(lo[i], f) << big << " at " << i;
                ASSERT_EQ(hi[i], f) << big << " at " << i;
            } else {
                ASSERT_NE(lo[i], lo[i]) << i;
                ASSERT_NE(hi[i], hi[i]) << i;
            }
        }
    }
}

// The decision: a sample comes from the bounds only when both ends give it,
// and then it is the sample of every value between them; the others are
// handed back with their DC-removed input.
TEST_P(FftFilterTest, DecisionTakesOnlyWhatTheBoundsDecide) {
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double INF = std::numeric_limits<double>::infinity();
    struct decision_case {
        double gain;  // signal gain
        double lo;
        double hi;
        double in;  // the first input, DC removal from rest
        bool decided;
    };
    // x' is the input itself for the first value of a fresh DC removal.
    const decision_case cases[] = {
        {1.0, 0.25, 0.25, 1000.0, true},                 // a point: always decided
        {1.0, 0.2, 0.2000001, 1000.0, true},             // 1200.0 ... 1200.0001
        {1.0, 0.0004999, 0.0005001, 1000.0, false},      // 1000.4999 ... 1000.5001: k + 0.5
        {1.0, 0.0004999, 0.0005001, -1000.0, false},     // the same below zero
        {1.0, -0.0005001, -0.0004999, -1000.0, false},   // -999.4999 ... -999.5001
        {1.0, 1e-3, 2e-3, 0.0, true},                    // x' = 0
        {0.0, -1e-3, 1e-3, 30000.0, false},              // mode N across zero: -30 ... 30
        {0.0, -1e-9, 1e-9, 30000.0, true},               // -0.00003 ... 0.00003: both 0
        {1.0, 0.0999, 0.1001, 30000.0, true},            // saturated at both ends
        {1.0, 0.0922, 0.0923, 30000.0, false},           // 32766 ... 32769: the limit
        {1.0, -2.2, -2.1, 30000.0, true},                // below -1: saturated low
        {1.0, 0.5, 0.5, NaN, true},                      // NaN input: 0 at both ends
        {1.0, -3.0, -2.0, INF, true},                    // gain + f below 0 at both ends
        {0.0, -1e-3, 1e-3, INF, false},                  // -inf ... inf
        {1.0, 3.0, 3.0, -32768.0, true},
    };
    for (const decision_case& c : cases) {
        SCOPED_TRACE("gain " + std::to_string(c.gain) + " lo " + std::to_string(c.lo) + " hi " +
                     std::to_string(c.hi) + " in " + std::to_string(c.in));
        // Every case in every lane position of a vector, and in the scalar tail.
        for (int n : {1, 8, 16, 70}) {
            for (int at = 0; at < n; at += 3) {
                std::vector<double> in(n, 0.0);
                std::vector<double> lo(n, 0.0);
                std::vector<double> hi(n, 0.0);
                in[at] = c.in;
                lo[at] = c.lo;
                hi[at] = c.hi;
                std::vector<std::int16_t> out(n, 123);
                std::vector<std::int32_t> undecided(n, -1);
                std::vector<double> undecided_x(n, 0.0);
                mnru::detail::front_state st{};
                const std::int32_t left =
                    k().dc_combine_bounded(st, c.gain, in.data(), lo.data(), hi.data(), out.data(),
                                           n, undecided.data(), undecided_x.data());
                // The values before `at` are zeros: x' = 0 there, decided as 0.
                ASSERT_EQ(left, c.decided ? 0 : 1) << n << " " << at;
                if (c.decided) {
                    for (double f : {c.lo, 0.5 * c.lo + 0.5 * c.hi, c.hi}) {
                        EXPECT_EQ(out[at], mnru::to_sample((c.gain + f) * c.in));
                    }
                } else {
                    EXPECT_EQ(undecided[0], at);
                    EXPECT_TRUE(undecided_x[0] == c.in || (c.in != c.in && undecided_x[0] != undecided_x[0]));
                    EXPECT_NE(mnru::to_sample((c.gain + c.lo) * c.in),
                              mnru::to_sample((c.gain + c.hi) * c.in));
                }
                for (int i = 0; i < at; ++i) {
                    EXPECT_EQ(out[i], 0);
                }
                if (at + 1 < n && !(c.in != c.in) && !std::isinf(c.in)) {
                    // DC removal goes on from the value: x' = -in + 0.985 in ...
                    const double x1 = 0.0 - c.in + mnru::DC_POLE * c.in;
                    EXPECT_EQ(out[at + 1], mnru::to_sample((c.gain + 0.0) * x1));
                }
            }
        }
    }
}

// Inputs of a run: speech, speech clipped loud, and full-scale white noise,
// each about RUN_SECONDS long.
struct inputs {
    samples speech;
    samples clipped;
    samples white;
};

const inputs& run_inputs() {
    static const inputs in = [] {
        inputs r;
        const samples one =
            test_support::bytes_to_samples(test_support::read_file(TALVERNO_SAMPLE));
        const std::size_t n = RUN_SECONDS * RATE;
        r.speech.resize(n);
        r.clipped.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            r.speech[i] = one[i % one.size()];
            const int loud = 8 * one[i % one.size()];
            r.clipped[i] = static_cast<std::int16_t>(std::clamp(loud, -32768, 32767));
        }
        r.white = test_support::random_samples(n, 77, 32767);
        for (std::size_t i = 0; i < n; i += 5) {
            r.white[i] = i % 2 == 0 ? 32767 : -32768;  // and the extremes often
        }
        return r;
    }();
    return in;
}

struct run_case {
    const char* name;
    const samples& (*input)();
    double q;
    char mode;
};

const samples& speech() {
    return run_inputs().speech;
}
const samples& clipped() {
    return run_inputs().clipped;
}
const samples& white() {
    return run_inputs().white;
}

const run_case RUN_CASES[] = {
    {"speech, Q 20", speech, 20.0, 'M'},
    {"speech, Q 0", speech, 0.0, 'M'},
    {"clipped speech, Q 0", clipped, 0.0, 'M'},
    {"white noise, Q 0", white, 0.0, 'M'},
    {"white noise, Q -15 (saturating)", white, -15.0, 'M'},
    {"speech, Q 5, noise only", speech, 5.0, 'N'},
};

// The plain path's samples: the unrounded doubles in calls of STREAM_CHUNK, rounded; and
// for each, whether its value saturated (the channel path's clipped count).
struct plain_run {
    samples out;
    std::vector<std::uint8_t> saturated;
};

plain_run plain_samples(const samples& x, double q, char mode, mnru::kernel k) {
    talverno_stream* st = mnru::create_on_kernel(q, mode, 0, k, nullptr);
    plain_run r;
    samples& out = r.out;
    out.resize(x.size());
    r.saturated.resize(x.size());
    std::vector<double> in(mnru::STREAM_CHUNK);
    std::vector<double> y(mnru::STREAM_CHUNK);
    for (std::size_t at = 0; at < x.size(); at += in.size()) {
        const std::size_t n = std::min(in.size(), x.size() - at);
        for (std::size_t i = 0; i < n; ++i) {
            in[i] = x[at + i];
        }
        EXPECT_EQ(talverno_process_f64(st, in.data(), y.data(), n), TALVERNO_OK);
        for (std::size_t i = 0; i < n; ++i) {
            out[at + i] = mnru::to_sample(y[i]);
            r.saturated[at + i] = mnru::saturates(y[i]) ? 1 : 0;
        }
    }
    talverno_destroy(st);
    return r;
}

const plain_run& plain_reference(int c) {
    static std::vector<plain_run> refs(std::size(RUN_CASES));
    if (refs[static_cast<std::size_t>(c)].out.empty()) {
        const run_case& rc = RUN_CASES[c];
        refs[static_cast<std::size_t>(c)] =
            plain_samples(rc.input(), rc.q, rc.mode, mnru::kernel::portable);
    }
    return refs[static_cast<std::size_t>(c)];
}

// Call lengths: mostly long, some short, some of one sample.
std::vector<std::size_t> cuts_for(std::size_t n, std::mt19937& rng) {
    std::vector<std::size_t> cuts;
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<std::size_t> shortish(2, 3000);
    std::uniform_int_distribution<std::size_t> longish(3000, 200000);
    for (std::size_t at = 0; at < n;) {
        const int k = kind(rng);
        std::size_t len = k == 0 ? 1 : k < 4 ? shortish(rng) : longish(rng);
        len = std::min(len, n - at);
        cuts.push_back(len);
        at += len;
    }
    return cuts;
}

std::size_t first_difference(const samples& a, const samples& b) {
    const auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::size_t>(m.first - a.begin());
}

// The rounded path, as 16-bit samples and as rounded doubles (the channel
// path's), against the plain path, byte for byte; with threads, random cuts
// and calls that switch between rounded and unrounded outputs.
TEST_P(FftFilterTest, RoundedStreamsAreThePlainSamples) {
    std::mt19937 rng(2024);
    for (int c = 0; c < static_cast<int>(std::size(RUN_CASES)); ++c) {
        const run_case& rc = RUN_CASES[c];
        const samples& x = rc.input();
        const samples& expected = plain_reference(c).out;
        const std::vector<std::uint8_t>& saturated = plain_reference(c).saturated;
        for (int threads : {1, 2, 3, 6}) {
            for (int way = 0; way < 3; ++way) {  // s16, rounded doubles, mixed
                SCOPED_TRACE(std::string(rc.name) + ", threads " + std::to_string(threads) +
                             ", way " + std::to_string(way));
                int error = 1;
                talverno_stream* st =
                    mnru::create_on_kernel(rc.q, rc.mode, 0, GetParam(), &error, threads);
                ASSERT_NE(st, nullptr);
                samples out(x.size());
                std::vector<double> in;
                std::vector<double> y;
                std::size_t at = 0;
                std::uint64_t expected_saturated = 0;  // of the rounded calls
                for (std::size_t len : cuts_for(x.size(), rng)) {
                    const int how = way < 2 ? way : static_cast<int>(rng() % 3);
                    if (how != 2) {
                        expected_saturated += static_cast<std::uint64_t>(
                            std::count(saturated.begin() + static_cast<std::ptrdiff_t>(at),
                                       saturated.begin() + static_cast<std::ptrdiff_t>(at + len),
                                       1));
                    }
                    if (how == 0) {
                        ASSERT_EQ(talverno_process_s16(st, &x[at], &out[at], len), TALVERNO_OK);
                    } else {
                        in.assign(x.begin() + static_cast<std::ptrdiff_t>(at),
                                  x.begin() + static_cast<std::ptrdiff_t>(at + len));
                        y.assign(len, 0.0);
                        if (how == 1) {
                            mnru::stream_process_rounded(*mnru::core_of(st), in.data(), y.data(),
                                                         len);
                        } else {
                            ASSERT_EQ(talverno_process_f64(st, in.data(), y.data(), len),
                                      TALVERNO_OK);
                        }
                        for (std::size_t i = 0; i < len; ++i) {
                            if (how == 1) {
                                ASSERT_EQ(y[i], std::round(y[i]));  // whole numbers
                            }
                            out[at + i] = mnru::to_sample(y[i]);
                        }
                    }
                    at += len;
                }
                const std::uint64_t fallbacks = mnru::stream_fallbacks(*mnru::core_of(st));
                const std::uint64_t saturated_here = mnru::stream_saturated(*mnru::core_of(st));
                talverno_destroy(st);
                ASSERT_EQ(first_difference(out, expected), x.size());
                EXPECT_EQ(saturated_here, expected_saturated);
                RecordProperty(std::string(rc.name) + " fallbacks " + std::to_string(threads) +
                                   " " + std::to_string(way),
                               std::to_string(fallbacks));
            }
        }
    }
}

// Inputs whose outputs fall on k + 0.5 to within a few units of roundoff:
// almost every sample is left to the plain sum, which must then decide it as
// the plain path does, in the last bits of the filter value. At the limits
// (k + 0.5 = 32767.5 saturates, 32766.5 does not; -32768.5 does, -32767.5
// does not) the sample is the same either way, and whether it saturated is
// what the plain sum decides.
TEST_P(FftFilterTest, NearHalfIntegersFallBackToThePlainSum) {
    constexpr std::size_t N = 30000;
    constexpr int LIMITS[] = {32767, 32766, -32769, -32768};
    for (const bool at_limits : {false, true}) {
    for (const double q : {0.0, 20.0}) {
        SCOPED_TRACE("Q " + std::to_string(q) + (at_limits ? ", at the limits" : ""));
        // The plain filter values of the stream, from a twin.
        talverno_stream* twin = mnru::create_on_kernel(q, 'M', 0, GetParam(), nullptr);
        std::vector<double> f(N);
        std::vector<double> scratch(mnru::STREAM_CHUNK);
        for (std::size_t at = 0; at < N; at += mnru::STREAM_CHUNK) {
            const int n = static_cast<int>(std::min<std::size_t>(mnru::STREAM_CHUNK, N - at));
            mnru::stream_noise_values(*mnru::core_of(twin), scratch.data(), f.data() + at, n);
        }
        talverno_destroy(twin);
        // Inputs whose DC-removed values x' put (1 + f) x' on k + 0.5, k from -30000 to 30000.
        std::vector<double> in(N);
        std::mt19937 rng(8);
        std::uniform_int_distribution<int> k(-30000, 30000);
        double prev_in = 0.0;
        double prev_out = 0.0;
        for (std::size_t i = 0; i < N; ++i) {
            const int whole = at_limits ? LIMITS[rng() % 4] : k(rng);
            const double target = (whole + 0.5) / (1.0 + f[i]);
            in[i] = target + prev_in - mnru::DC_POLE * prev_out;
            const double d = in[i] - prev_in + mnru::DC_POLE * prev_out;
            prev_in = in[i];
            prev_out = d;
        }
        talverno_stream* plain = mnru::create_on_kernel(q, 'M', 0, GetParam(), nullptr);
        std::vector<double> expected(N);
        ASSERT_EQ(talverno_process_f64(plain, in.data(), expected.data(), N), TALVERNO_OK);
        talverno_destroy(plain);
        for (int threads : {1, 2}) {
            talverno_stream* st = mnru::create_on_kernel(q, 'M', 0, GetParam(), nullptr, threads);
            std::vector<double> out(N);
            mnru::stream_process_rounded(*mnru::core_of(st), in.data(), out.data(), N);
            const std::uint64_t fallbacks = mnru::stream_fallbacks(*mnru::core_of(st));
            const std::uint64_t saturated = mnru::stream_saturated(*mnru::core_of(st));
            talverno_destroy(st);
            std::uint64_t expected_saturated = 0;
            for (std::size_t i = 0; i < N; ++i) {
                ASSERT_EQ(out[i], mnru::to_sample(expected[i])) << "threads " << threads << " at " << i;
                expected_saturated += mnru::saturates(expected[i]) ? 1 : 0;
            }
            EXPECT_EQ(saturated, expected_saturated) << "threads " << threads;
            if (at_limits) {
                // Both kinds are there in numbers.
                EXPECT_GT(expected_saturated, N / 4);
                EXPECT_LT(expected_saturated, 3 * N / 4);
            } else {
                EXPECT_GT(fallbacks, N / 2) << "threads " << threads;
            }
        }
    }
    }
}

// What a float32 encoding holds of a value v (16-bit scale), as bits.
std::uint32_t f32_bits(double v) {
    return std::bit_cast<std::uint32_t>(static_cast<float>(v / 32768.0));
}

// The float32 path's values y (16-bit scale), against the plain values v: y/32768
// is a float32 value, bit for bit the one of v.
::testing::AssertionResult same_floats(const std::vector<double>& y, const std::vector<double>& v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double back = y[i] / 32768.0;
        if (static_cast<double>(static_cast<float>(back)) != back && back == back) {
            return ::testing::AssertionFailure() << "not a float32 value at " << i;
        }
        if (std::bit_cast<std::uint32_t>(static_cast<float>(back)) != f32_bits(v[i])) {
            return ::testing::AssertionFailure()
                   << "at " << i << ": " << back << " instead of "
                   << static_cast<float>(v[i] / 32768.0) << " (value " << v[i] << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// The float32 path against the plain path's values, bit for bit, with the counts of
// values beyond full scale and not finite: every case, random cuts, calls mixed with
// 16-bit and unrounded ones, helpers (which take the direct filter); and inputs so
// large that values overflow.
TEST_P(FftFilterTest, Float32StreamsAreThePlainValues) {
    std::mt19937 rng(99);
    const std::size_t n = RUN_SECONDS * RATE / 6;
    std::vector<std::vector<double>> inputs;
    for (const run_case& rc : RUN_CASES) {
        const samples& x = rc.input();
        inputs.emplace_back(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::vector<double> huge(n);
    for (std::size_t i = 0; i < n; ++i) {
        huge[i] = (i / 3000) % 2 == 0 ? 1e306 * static_cast<double>(i % 7) - 3e306 : 0.25;
    }
    for (std::size_t i = n - 1000; i < n; ++i) {
        huge[i] = i % 2 == 0 ? 1.7e308 : -1.7e308;  // the DC removal overflows: inf, then NaN
    }
    for (int c = 0; c <= static_cast<int>(std::size(RUN_CASES)); ++c) {
        const bool is_huge = c == static_cast<int>(std::size(RUN_CASES));
        const std::vector<double>& x = is_huge ? huge : inputs[static_cast<std::size_t>(c)];
        const double q = is_huge ? 0.0 : RUN_CASES[c].q;
        const char mode = is_huge ? 'M' : RUN_CASES[c].mode;
        talverno_stream* plain = mnru::create_on_kernel(q, mode, 0, GetParam(), nullptr);
        std::vector<double> v(n);
        ASSERT_EQ(talverno_process_f64(plain, x.data(), v.data(), n), TALVERNO_OK);
        talverno_destroy(plain);
        std::uint64_t beyond = 0;
        std::uint64_t nonfinite = 0;
        for (const double e : v) {
            beyond += std::isfinite(e) && std::fabs(e) > 32768.0 ? 1 : 0;
            nonfinite += std::isfinite(e) ? 0 : 1;
        }
        for (int threads : {1, 2}) {
            for (const bool mixed : {false, true}) {
                SCOPED_TRACE(std::string(is_huge ? "huge values" : RUN_CASES[c].name) +
                             ", threads " + std::to_string(threads) + (mixed ? ", mixed" : ""));
                talverno_stream* st =
                    mnru::create_on_kernel(q, mode, 0, GetParam(), nullptr, threads);
                std::vector<double> y(n);
                std::vector<double> other(n);
                mnru::float_counts counts;
                std::uint64_t expected_clipped = 0;
                std::uint64_t expected_nonfinite = 0;
                std::size_t at = 0;
                for (std::size_t len : cuts_for(n, rng)) {
                    const int how = mixed ? static_cast<int>(rng() % 3) : 0;
                    if (how == 0) {
                        const mnru::float_counts got =
                            mnru::process_rounded_f32(st, &x[at], &y[at], len);
                        counts.clipped += got.clipped;
                        counts.nonfinite += got.nonfinite;
                        for (std::size_t i = at; i < at + len; ++i) {
                            expected_clipped += std::isfinite(v[i]) && std::fabs(v[i]) > 32768.0;
                            expected_nonfinite += !std::isfinite(v[i]);
                        }
                    } else if (how == 1) {
                        ASSERT_EQ(talverno_process_f64(st, &x[at], &y[at], len), TALVERNO_OK);
                        for (std::size_t i = at; i < at + len; ++i) {
                            ASSERT_EQ(std::bit_cast<std::uint64_t>(y[i]),
                                      std::bit_cast<std::uint64_t>(v[i]));
                            y[i] = static_cast<float>(y[i] / 32768.0) * 32768.0;
                        }
                    } else {
                        mnru::process_rounded(st, &x[at], &other[at], len);
                        for (std::size_t i = at; i < at + len; ++i) {
                            ASSERT_EQ(other[i], mnru::to_sample(v[i]));
                            y[i] = static_cast<float>(v[i] / 32768.0) * 32768.0;
                        }
                    }
                    at += len;
                }
                talverno_destroy(st);
                EXPECT_TRUE(same_floats(y, v));
                EXPECT_EQ(counts.clipped, expected_clipped);
                EXPECT_EQ(counts.nonfinite, expected_nonfinite);
            }
        }
        if (!is_huge && RUN_CASES[c].input == &clipped) {
            EXPECT_GT(beyond, n / 100);  // the counts are tested on values beyond full scale
        }
        if (is_huge) {
            EXPECT_GT(nonfinite, 0u);
            EXPECT_GT(beyond, 0u);
        }
    }
}

// Inputs whose values fall on the midpoint between two float32 values (in 16-bit
// scale) to within a few units of roundoff: almost every value is left to the plain
// sum, which must then decide it as the plain path does, in the last bits of the
// filter value; across the magnitudes of float32, subnormal and beyond its range.
TEST_P(FftFilterTest, NearFloat32MidpointsFallBackToThePlainSum) {
    constexpr std::size_t N = 30000;
    for (const double q : {0.0, 20.0}) {
        SCOPED_TRACE("Q " + std::to_string(q));
        talverno_stream* twin = mnru::create_on_kernel(q, 'M', 0, GetParam(), nullptr);
        std::vector<double> f(N);
        std::vector<double> scratch(mnru::STREAM_CHUNK);
        for (std::size_t at = 0; at < N; at += mnru::STREAM_CHUNK) {
            const int n = static_cast<int>(std::min<std::size_t>(mnru::STREAM_CHUNK, N - at));
            mnru::stream_noise_values(*mnru::core_of(twin), scratch.data(), f.data() + at, n);
        }
        talverno_destroy(twin);
        std::vector<double> in(N);
        std::mt19937 rng(21);
        std::uniform_real_distribution<double> mantissa(1.0, 2.0);
        double prev_in = 0.0;
        double prev_out = 0.0;
        for (std::size_t i = 0; i < N; ++i) {
            // A float32 value m, and the midpoint between it and the next one up or down.
            // The exponent sweeps from the subnormals to the largest floats, so that
            // neighbours are alike and the DC removal keeps the targets; at the top,
            // every fourth value is on the threshold of the overflow to infinity.
            const int exponent = -150 + static_cast<int>(i * 278 / N);
            const float m = exponent == 127 && i % 4 == 0
                                ? std::numeric_limits<float>::max()
                                : static_cast<float>(std::ldexp(mantissa(rng), exponent));
            const double up = std::ldexp(1.0, std::ilogb(m) - 23);  // the step above m
            const double mid =
                i % 2 == 0 || exponent == 127
                    ? static_cast<double>(m) + up / 2.0
                    : (static_cast<double>(m) + static_cast<double>(std::nextafter(m, 0.0f))) / 2.0;
            const double target = (i % 3 == 0 ? -mid : mid) * 32768.0 / (1.0 + f[i]);
            in[i] = target + prev_in - mnru::DC_POLE * prev_out;
            const double d = in[i] - prev_in + mnru::DC_POLE * prev_out;
            prev_in = in[i];
            prev_out = d;
            ASSERT_TRUE(std::isfinite(in[i])) << i;
        }
        talverno_stream* plain = mnru::create_on_kernel(q, 'M', 0, GetParam(), nullptr);
        std::vector<double> expected(N);
        ASSERT_EQ(talverno_process_f64(plain, in.data(), expected.data(), N), TALVERNO_OK);
        talverno_destroy(plain);
        talverno_stream* st = mnru::create_on_kernel(q, 'M', 0, GetParam(), nullptr);
        std::vector<double> out(N);
        const mnru::float_counts counts = mnru::process_rounded_f32(st, in.data(), out.data(), N);
        const std::uint64_t fallbacks = mnru::stream_fallbacks(*mnru::core_of(st));
        talverno_destroy(st);
        EXPECT_TRUE(same_floats(out, expected));
        std::uint64_t expected_clipped = 0;
        for (const double e : expected) {
            expected_clipped += std::isfinite(e) && std::fabs(e) > 32768.0 ? 1 : 0;
        }
        EXPECT_EQ(counts.clipped, expected_clipped);
        EXPECT_GT(expected_clipped, N / 4);
        EXPECT_GT(fallbacks, N / 2);
    }
}

// In place and for seeds: the rounded samples of a 16-bit stream are the
// rounded unrounded ones.
TEST_P(FftFilterTest, InPlaceAndSeeds) {
    const samples& x = white();
    const std::size_t n = std::min<std::size_t>(x.size(), 10 * RATE);
    for (std::uint32_t seed : {1u, 99u}) {
        talverno_stream* a = mnru::create_on_kernel(0.0, 'M', seed, GetParam(), nullptr);
        talverno_stream* b = mnru::create_on_kernel(0.0, 'M', seed, GetParam(), nullptr);
        samples work(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
        std::vector<double> in(work.begin(), work.end());
        std::vector<double> y(n);
        ASSERT_EQ(talverno_process_s16(a, work.data(), work.data(), n), TALVERNO_OK);
        ASSERT_EQ(talverno_process_f64(b, in.data(), y.data(), n), TALVERNO_OK);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(work[i], mnru::to_sample(y[i])) << "seed " << seed << " at " << i;
        }
        talverno_destroy(a);
        talverno_destroy(b);
    }
}

// The channel path with rounded outputs: the unrounded path's values, each
// rounded, at 48 kHz for any channel count, threads and cut; at another rate
// the setting changes nothing.
TEST(RoundedChannelPath, GivesTheRoundedValues) {
    const samples& w = white();
    const samples& sp = speech();
    for (unsigned channels : {1u, 2u}) {
        for (int threads : {1, 2}) {
            for (unsigned rate : {48000u, 44100u}) {
                SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(threads) +
                             " threads, " + std::to_string(rate) + " Hz");
                const std::size_t frames = 20 * RATE;
                std::vector<double> in(frames * channels);
                for (std::size_t i = 0; i < frames; ++i) {
                    for (unsigned c = 0; c < channels; ++c) {
                        in[i * channels + c] = c == 0 ? w[i] : 3.5 * sp[i];  // loud, clipping
                    }
                }
                talverno::engine::settings s;
                s.q_db = 0.0;
                s.channels = channels;
                s.threads = threads;
                s.rate = rate;
                talverno::engine::channel_path plain(s);
                s.rounded16 = true;
                talverno::engine::channel_path rounded(s);
                std::vector<double> a;
                std::vector<double> b;
                std::mt19937 rng(channels + 7 * threads);
                std::size_t at = 0;
                for (std::size_t len : cuts_for(frames, rng)) {
                    ASSERT_TRUE(plain.process(&in[at * channels], len, a));
                    ASSERT_TRUE(rounded.process(&in[at * channels], len, b));
                    at += len;
                }
                ASSERT_TRUE(plain.finish(a));
                ASSERT_TRUE(rounded.finish(b));
                ASSERT_EQ(a.size(), b.size());
                // What the output clipped, counted by the streams in the rounded path.
                EXPECT_GT(plain.clipped(), 0u);
                EXPECT_EQ(rounded.clipped(), plain.clipped());
                for (std::size_t i = 0; i < a.size(); ++i) {
                    if (rate == 48000) {
                        ASSERT_EQ(b[i], mnru::to_sample(a[i])) << i;
                    } else {
                        ASSERT_EQ(b[i], a[i]) << i;
                    }
                }
            }
        }
    }
}

// The channel path with float32 outputs: the unrounded path's values as float32 holds
// them, and its clipped and non-finite counts, for any channel count and cut; with
// helpers, another rate, or a level measured, the setting changes nothing.
TEST(RoundedChannelPath, GivesTheFloat32Values) {
    const samples& w = white();
    const samples& sp = speech();
    for (unsigned channels : {1u, 2u}) {
        for (int threads : {1, 2}) {
            for (unsigned rate : {48000u, 44100u}) {
                for (const bool levels : {false, true}) {
                    SCOPED_TRACE(std::to_string(channels) + " channels, " +
                                 std::to_string(threads) + " threads, " + std::to_string(rate) +
                                 " Hz" + (levels ? ", levels" : ""));
                    const std::size_t frames = 4 * RATE;
                    std::vector<double> in(frames * channels);
                    for (std::size_t i = 0; i < frames; ++i) {
                        for (unsigned c = 0; c < channels; ++c) {
                            in[i * channels + c] = c == 0 ? w[i] : 3.5 * sp[i];
                        }
                    }
                    talverno::engine::settings s;
                    s.q_db = 0.0;
                    s.channels = channels;
                    s.threads = threads;
                    s.rate = rate;
                    s.measure_levels = levels;
                    s.output_encoding = talverno::engine::encoding::floating;
                    talverno::engine::channel_path plain(s);
                    s.rounded_float32 = true;
                    talverno::engine::channel_path rounded(s);
                    std::vector<double> a;
                    std::vector<double> b;
                    std::mt19937 rng(channels + 7 * threads);
                    std::size_t at = 0;
                    for (std::size_t len : cuts_for(frames, rng)) {
                        ASSERT_TRUE(plain.process(&in[at * channels], len, a));
                        ASSERT_TRUE(rounded.process(&in[at * channels], len, b));
                        at += len;
                    }
                    ASSERT_TRUE(plain.finish(a));
                    ASSERT_TRUE(rounded.finish(b));
                    ASSERT_EQ(a.size(), b.size());
                    EXPECT_GT(plain.clipped(), 0u);
                    EXPECT_EQ(rounded.clipped(), plain.clipped());
                    EXPECT_EQ(rounded.nonfinite_outputs(), plain.nonfinite_outputs());
                    const bool as_float = rate == 48000 && threads == 1 && !levels;
                    for (std::size_t i = 0; i < a.size(); ++i) {
                        if (as_float) {
                            ASSERT_EQ(f32_bits(b[i]), f32_bits(a[i])) << i;
                            ASSERT_EQ(b[i], static_cast<float>(b[i] / 32768.0) * 32768.0) << i;
                        } else {
                            ASSERT_EQ(std::bit_cast<std::uint64_t>(b[i]),
                                      std::bit_cast<std::uint64_t>(a[i]))
                                << i;
                        }
                    }
                    if (levels) {
                        EXPECT_EQ(rounded.output_level()->dbov, plain.output_level()->dbov);
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FftFilterTest,
                         ::testing::ValuesIn(test_support::every_kernel()),
                         [](const ::testing::TestParamInfo<mnru::kernel>& info) {
                             return std::string(mnru::kernel_name(info.param));
                         });

}  // namespace
