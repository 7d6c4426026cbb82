// The fast code against the plain oracle, bit for bit, with every kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mnru/coefficients.h"
#include "mnru/convert.h"
#include "mnru/kernel.h"
#include "mnru/kernel_impl.h"
#include "mnru/mnru.h"
#include "mnru/noise.h"
#include "mnru/stream.h"
#include "mnru/test_seams.h"
#include "mnru/your_filtering_routines.h"
#include "talverno/talverno.h"
#include "tests/oracle/plain_mnru.h"
#include "tests/support.h"

namespace {

// The kernels this build and processor run.
std::vector<mnru::kernel> kernels() {
    std::vector<mnru::kernel> ks;
    for (mnru::kernel k : test_support::every_kernel()) {
        if (mnru::kernel_supported(k)) {
            ks.push_back(k);
        }
    }
    return ks;
}

// Equal bit for bit; two NaNs count as equal (their payloads depend on
// operand order, and the program writes every NaN as 0).
bool same(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

::testing::AssertionResult same_values(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) {
            return ::testing::AssertionFailure()
                   << "value " << i << ": " << a[i] << " and " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Random 16-bit samples as values.
std::vector<double> sample_values(std::size_t n, std::uint32_t seed, int amplitude = 20000) {
    const auto s = test_support::random_samples(n, seed, amplitude);
    return std::vector<double>(s.begin(), s.end());
}

// Block lengths for a stream of n values: a first block, then random blocks
// no longer than it.
std::vector<int> partition(std::size_t n, int first, std::mt19937& rng) {
    std::vector<int> blocks;
    std::size_t at = 0;
    int len = first;
    while (at < n) {
        const int b =
            static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(len), n - at));
        blocks.push_back(b);
        at += static_cast<std::size_t>(b);
        len = std::uniform_int_distribution<int>(1, first)(rng);
    }
    return blocks;
}

std::vector<double> random_values(std::size_t n, std::mt19937& rng, double scale) {
    std::normal_distribution<double> d(0.0, scale);
    std::vector<double> v(n);
    for (double& x : v) {
        x = d(rng);
    }
    return v;
}

// Tests that run once per kernel; the kernel shows in the test's name.
class OracleKernel : public ::testing::TestWithParam<mnru::kernel> {
protected:
    void SetUp() override {
        if (!mnru::kernel_supported(GetParam())) {
            GTEST_SKIP() << mnru::kernel_name(GetParam()) << " is not supported here";
        }
    }
};

TEST_P(OracleKernel, FirFilterMatchesForAnyLengthAndPartition) {
    std::mt19937 rng(7);
    {
        ASSERT_TRUE(mnru::use_kernel(GetParam()));
        for (int taps : {1, 2, 5, 31, 33, 257, 300, 1100}) {
            SCOPED_TRACE("taps " + std::to_string(taps));
            std::vector<double> coefs =
                taps == mnru::P50_TAPS
                    ? std::vector<double>(mnru::P50_FIR.begin(), mnru::P50_FIR.end())
                    : random_values(static_cast<std::size_t>(taps), rng, 0.1);
            if (taps > 3) {
                coefs[1] = -0.0;  // signs of zeros must come out the same too
                coefs[2] = 0.0;
            }
            std::vector<double> x = random_values(3000, rng, 1000.0);
            x[5] = -0.0;
            x[6] = 0.0;
            for (int first : {1, 3, 16, 37, 256, 1024}) {
                const std::vector<int> blocks = partition(x.size(), first, rng);
                std::vector<double> d_fast(static_cast<std::size_t>(taps), 0.0), d_plain = d_fast;
                // A delay line that already holds values.
                for (int i = 0; i < taps; ++i) {
                    d_fast[static_cast<std::size_t>(i)] = d_plain[static_cast<std::size_t>(i)] =
                        0.5 * i - 3.0;
                }
                std::vector<double> y_fast(x.size()), y_plain(x.size());
                std::size_t at = 0;
                for (int b : blocks) {
                    mnru::filter_fir(&x[at], &y_fast[at], b, coefs.data(), taps, d_fast.data());
                    plain::filter_fir(&x[at], &y_plain[at], b, coefs.data(), taps, d_plain.data());
                    at += static_cast<std::size_t>(b);
                }
                EXPECT_TRUE(same_values(y_fast, y_plain)) << "first block " << first;
                EXPECT_TRUE(same_values(d_fast, d_plain)) << "delay line, first block " << first;
            }
        }
    }
}

// Doubles on a 64-byte boundary, as the kernels' filter wants its taps and
// its expanded buffer.
struct aligned_doubles {
    explicit aligned_doubles(std::size_t n) : store(n + 8, 0.0) {
        p = store.data();
        while (reinterpret_cast<std::uintptr_t>(p) % 64 != 0) {
            ++p;
        }
    }
    std::vector<double> store;
    double* p;
};

// Values whose sums come out otherwise in any other order, or with any fused
// product: magnitudes over twelve decades, signed zeros, and values whose
// products overflow, so that infinities and NaNs appear part-way through
// some sums.
std::vector<double> order_sensitive_values(std::size_t n, std::mt19937& rng) {
    std::normal_distribution<double> d(0.0, 1.0);
    std::uniform_real_distribution<double> decade(-6.0, 6.0);
    std::vector<double> v(n);
    for (double& x : v) {
        x = d(rng) * std::pow(10.0, decade(rng));
    }
    for (std::size_t i = 0; i < n; i += 97) {
        v[i] = -0.0;
        if (i + 1 < n) {
            v[i + 1] = 0.0;
        }
    }
    for (std::size_t i = 50; i < n; i += 613) {
        v[i] = (i % 2 == 0 ? 1.0 : -1.0) * 1.5e308;
    }
    return v;
}

// The kernel's filter entry on its expanded buffer against the plain
// delay-line filter, for every way the kernels cut a call into vector
// groups: counts on both sides of each group size, tap counts on both sides
// of those below which a group has no steps where all of its vectors take
// taps, and outputs at several places of the buffer.
TEST_P(OracleKernel, FirEntryMatchesThePlainFilterForEveryCount) {
    const mnru::detail::kernel_entries& k = mnru::detail::entries(GetParam());
    constexpr int E = mnru::detail::EXPANDED;
    std::mt19937 rng(29);
    const int counts[] = {0,   1,   3,   4,   5,   7,   8,   9,   31,  32,  33,  40,  63,  64,
                          65,  127, 128, 129, 160, 200, 255, 256, 257, 300, 511, 512, 513, 700,
                          1023, 1024, 1025, 1040, 1151, 1152, 2200};
    for (int taps : {1, 4, 7, 8, 9, 16, 23, 24, 25, 56, 57, 257}) {
        SCOPED_TRACE("taps " + std::to_string(taps));
        const std::vector<double> c =
            taps == mnru::P50_TAPS
                ? std::vector<double>(mnru::P50_FIR.begin(), mnru::P50_FIR.end())
                : random_values(static_cast<std::size_t>(taps), rng, 0.3);
        aligned_doubles coefs(static_cast<std::size_t>(E * taps));
        for (int j = 0; j < taps; ++j) {
            for (int t = 0; t < E; ++t) {
                coefs.p[E * j + t] = c[static_cast<std::size_t>(j)];
            }
        }
        for (int count : counts) {
            for (int offset : {0, 5}) {
                const int at = taps - 1 + offset;
                const std::size_t length = static_cast<std::size_t>(at + count + E);
                const std::vector<double> lin = order_sensitive_values(length, rng);
                aligned_doubles e(E * length);
                for (std::size_t q = 0; q < length; ++q) {
                    for (std::size_t t = 0; t < E && q + t < length; ++t) {
                        e.p[E * q + t] = lin[q + t];
                    }
                }
                std::vector<double> fast(static_cast<std::size_t>(count));
                k.fir(coefs.p, taps, mnru::detail::expanded{e.p}, at, fast.data(), count);
                // The plain filter from the same history, newest first.
                std::vector<double> delay(static_cast<std::size_t>(taps), 0.0);
                for (int j = 0; j + 1 < taps; ++j) {
                    delay[static_cast<std::size_t>(j)] = lin[static_cast<std::size_t>(at - 1 - j)];
                }
                std::vector<double> plain_out(static_cast<std::size_t>(count));
                plain::filter_fir(lin.data() + at, plain_out.data(), count, c.data(), taps,
                                  delay.data());
                EXPECT_TRUE(same_values(fast, plain_out))
                    << "count " << count << ", output at " << at;
            }
        }
    }
}

TEST(Oracle, SampleConversionsMatchTheScalarForms) {
    // Edges of the rounding and of the saturation, NaN, infinities, signed
    // zeros and tiny values, in every lane position, then random values.
    // clang-format off
    std::vector<double> v = {
        0.0, -0.0, 0.5, -0.5, 0.49999999999999994, -0.49999999999999994,
        1.5, -1.5, 2.5, -2.5, 12345.5, -12345.5,
        32766.5, 32767.0, 32767.49, 32767.5, 32768.0,
        -32767.5, -32768.0, -32768.49, -32768.5, -32769.0,
        1e300, -1e300, INFINITY, -INFINITY, NAN, -NAN, 4.9e-324, -4.9e-324};
    // clang-format on
    std::mt19937 rng(3);
    for (double x : random_values(997, rng, 20000.0)) {
        v.push_back(x);
    }
    std::vector<std::int16_t> expected;
    for (double x : v) {
        expected.push_back(mnru::to_sample(x));
    }
    for (mnru::kernel k : kernels()) {
        for (std::size_t shift = 0; shift < 9; ++shift) {  // every position in a vector
            std::vector<double> in(v.begin() + static_cast<std::ptrdiff_t>(shift), v.end());
            std::vector<std::int16_t> out(in.size());
            mnru::values_to_samples(k, in.data(), out.data(), in.size());
            EXPECT_TRUE(std::equal(out.begin(), out.end(),
                                   expected.begin() + static_cast<std::ptrdiff_t>(shift)))
                << mnru::kernel_name(k) << ", from value " << shift;
            std::vector<double> back(out.size());
            mnru::samples_to_values(k, out.data(), back.data(), out.size());
            EXPECT_TRUE(std::equal(back.begin(), back.end(), out.begin()))
                << mnru::kernel_name(k) << ", from value " << shift;
        }
    }
}

TEST(Oracle, SectionMatches) {
    std::mt19937 rng(11);
    const std::vector<double> x = random_values(5000, rng, 3000.0);
    for (int first : {1, 64, 256}) {
        double m_fast[2] = {0.25, -1.5};
        double m_plain[2] = {0.25, -1.5};
        std::vector<double> y_fast(x.size()), y_plain(x.size());
        std::size_t at = 0;
        for (int b : partition(x.size(), first, rng)) {
            mnru::filter_sos(&x[at], &y_fast[at], b, mnru::HP115_SOS.data(), 2, m_fast);
            plain::filter_sos(&x[at], &y_plain[at], b, mnru::HP115_SOS.data(), 2, m_plain);
            at += static_cast<std::size_t>(b);
        }
        EXPECT_TRUE(same_values(y_fast, y_plain));
        EXPECT_TRUE(same(m_fast[0], m_plain[0]) && same(m_fast[1], m_plain[1]));
    }
}

// Values computed in a fresh child process, its generators not yet moved.
using test_support::doubles_in_child;

// A million index draws, then 100000 Gaussian values from a fresh table.
template <typename IndexDraw, typename GaussNoise>
std::vector<double> generator_values(IndexDraw index_draw, GaussNoise gauss_noise) {
    std::vector<double> v;
    for (int i = 0; i < 1000000; ++i) {
        v.push_back(index_draw());
    }
    std::uint8_t pending = 1;
    float* table = nullptr;
    for (int i = 0; i < 100000; ++i) {
        v.push_back(gauss_noise(pending, table));
    }
    std::free(table);
    return v;
}

TEST(Oracle, GeneratorsMatch) {
    const auto fast = doubles_in_child([] { return generator_values(mnru::index_draw, mnru::gauss_noise); });
    const auto slow = doubles_in_child([] { return generator_values(plain::index_draw, plain::gauss_noise); });
    EXPECT_TRUE(same_values(fast, slow));
}

using run_fn = double* (*)(std::int8_t, MNRU_context*, double*, double*, std::int32_t, std::int32_t,
                           std::int8_t, double);

// A stream through one processor: per block, the output, the DC-removed
// input and the returned noise values, all in one vector.
std::vector<double> stream(run_fn run, const std::vector<double>& x, const std::vector<int>& blocks,
                           std::int8_t mode, double q) {
    MNRU_context s;
    s.noise = nullptr;
    s.gauss_table = nullptr;
    std::vector<double> result;
    std::size_t at = 0;
    std::int8_t op = OP_INIT;
    for (int b : blocks) {
        std::vector<double> in(x.begin() + static_cast<std::ptrdiff_t>(at),
                               x.begin() + static_cast<std::ptrdiff_t>(at) + b);
        std::vector<double> out(static_cast<std::size_t>(b), 0.0);
        const double* noise = run(op, &s, in.data(), out.data(), b, 314159265, mode, q);
        op = OP_PROCESS;
        result.insert(result.end(), out.begin(), out.end());
        result.insert(result.end(), in.begin(), in.end());
        if (noise != nullptr && mode != MODE_SIGNAL) {
            result.insert(result.end(), noise, noise + b);
        }
        at += static_cast<std::size_t>(b);
    }
    run(OP_RELEASE, &s, nullptr, nullptr, 0, 0, 0, 0.0);
    return result;
}

TEST_P(OracleKernel, ProcessorMatchesInEveryModeAndPartition) {
    std::mt19937 rng(5);
    const std::vector<double> x = sample_values(6000, 17, 32767);
    const double q_odd = static_cast<float>(13.7);
    const mnru::kernel k = GetParam();
    {
        for (std::int8_t mode : {MODE_MODULATED, MODE_NOISE, MODE_SIGNAL, std::int8_t{5}}) {
            for (double q : {-10.0, 0.0, q_odd, 40.0, 400.0, -6150.0}) {
                for (int first : {256, 1, 31, 1000}) {
                    SCOPED_TRACE("mode " + std::to_string(mode) + ", Q " + std::to_string(q) +
                                 ", first block " + std::to_string(first));
                    const std::vector<int> blocks =
                        partition(first == 1 ? 700 : x.size(), first, rng);
                    const auto fast = doubles_in_child([&] {
                        mnru::use_kernel(k);
                        return stream(MNRU_run, x, blocks, mode, q);
                    });
                    const auto slow =
                        doubles_in_child([&] { return stream(plain::MNRU_run, x, blocks, mode, q); });
                    ASSERT_FALSE(fast.empty());
                    EXPECT_TRUE(same_values(fast, slow));
                }
            }
        }
    }
}

// Two records one after the other in one process.
std::vector<double> two_records(run_fn run, const std::vector<double>& x) {
    const std::vector<int> blocks(12, 256);
    auto a = stream(run, x, blocks, MODE_MODULATED, 10.0);
    const auto b = stream(run, x, blocks, MODE_NOISE, 3.0);
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_P(OracleKernel, LaterRecordsContinueTheSameSequences) {
    // The second record continues both generators, in the fast code as in
    // the plain one.
    const std::vector<double> x = sample_values(12 * 256, 23);  // two_records reads 12 blocks
    const mnru::kernel k = GetParam();
    const auto fast = doubles_in_child([&] {
        mnru::use_kernel(k);
        return two_records(MNRU_run, x);
    });
    const auto slow = doubles_in_child([&] { return two_records(plain::MNRU_run, x); });
    EXPECT_TRUE(same_values(fast, slow));
}

// A stream of the C interface against the oracle's first record in a fresh
// process: outputs only, cut into calls of any length (0 and 1 included).
TEST_P(OracleKernel, StreamsMatchInEveryMode) {
    std::mt19937 rng(9);
    const std::vector<double> x = sample_values(7000, 31, 32767);
    const double q_odd = static_cast<float>(13.7);
    for (char mode : {'M', 'N', 'S'}) {
        const std::int8_t value = mode == 'M'   ? MODE_MODULATED
                                  : mode == 'N' ? MODE_NOISE
                                                : MODE_SIGNAL;
        for (double q : {-10.0, q_odd, 60.0, -6150.0}) {
            SCOPED_TRACE(std::string("mode ") + mode + ", Q " + std::to_string(q));
            std::vector<int> blocks(x.size() / 256, 256);
            blocks.push_back(static_cast<int>(x.size() % 256));
            const auto slow = doubles_in_child([&] {
                // Per block the oracle gives output, DC-removed input and (but
                // in mode S) noise; keep the outputs.
                const auto all = stream(plain::MNRU_run, x, blocks, value, q);
                const std::size_t parts = value == MODE_SIGNAL ? 2 : 3;
                std::vector<double> out;
                std::size_t at = 0;
                for (int b : blocks) {
                    const auto from = all.begin() + static_cast<std::ptrdiff_t>(at);
                    out.insert(out.end(), from, from + b);
                    at += static_cast<std::size_t>(b) * parts;
                }
                return out;
            });
            talverno_stream* st = mnru::create_on_kernel(q, mode, 0, GetParam(), nullptr);
            ASSERT_NE(st, nullptr);
            std::vector<double> fast(x.size());
            std::uniform_int_distribution<int> kind(0, 9), length(2, 2000);
            for (std::size_t at = 0; at < x.size();) {
                const int k = kind(rng);
                const std::size_t n =
                    std::min<std::size_t>(k == 0   ? 0
                                          : k == 1 ? 1
                                                   : static_cast<std::size_t>(length(rng)),
                                          x.size() - at);
                ASSERT_EQ(talverno_process_f64(st, &x[at], &fast[at], n), TALVERNO_OK);
                at += n;
            }
            talverno_destroy(st);
            EXPECT_TRUE(same_values(fast, slow));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, OracleKernel, ::testing::ValuesIn(test_support::every_kernel()),
                         [](const ::testing::TestParamInfo<mnru::kernel>& info) {
                             return std::string(mnru::kernel_name(info.param));
                         });

}  // namespace
