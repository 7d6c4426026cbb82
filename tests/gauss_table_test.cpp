// The Gaussian table's vector build against the scalar loop with the C
// library's exp, on every kernel: every accept/reject decision a trial can
// make, and whole tables for many seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mnru/kernel.h"
#include "mnru/kernel_impl.h"
#include "mnru/mnru.h"
#include "mnru/noise.h"
#include "mnru/stream.h"
#include "tests/support.h"

namespace {

// The table as the scalar loop builds it, draw by draw.
std::vector<float> scalar_table(mnru::uniform_generator& g) {
    std::vector<float> table(GAUSS_TABLE_SIZE);
    for (float& value : table) {
        double x = 0.0;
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
    return table;
}

// How many of the 2^24 possible v draws (multiples of 2^-24 in [0, 1)) a
// trial whose exp is p accepts: all of the trial's decisions in one number.
std::uint32_t accepted_draws(double p) {
    if (p >= 1.0) {
        return 1u << 24;
    }
    return static_cast<std::uint32_t>(std::floor(p * 0x1p24)) + 1u;
}

class GaussTable : public ::testing::TestWithParam<mnru::kernel> {
protected:
    void SetUp() override {
        if (!mnru::kernel_supported(GetParam())) {
            GTEST_SKIP() << mnru::kernel_name(GetParam()) << " is not supported here";
        }
    }
    const mnru::detail::kernel_entries& entries() const {
        return mnru::detail::entries(GetParam());
    }
};

TEST_P(GaussTable, ExpDecidesEveryPossibleTrialAsTheLibraryDoes) {
    // Every u draw (2^24 of them) and so every argument -x*x/8 a trial can
    // have; a trial's decisions for all v at once are accepted_draws(p). The
    // kernel's exp must agree with the C library's exp, or else with the
    // correctly rounded value (long double, rounded once).
    constexpr std::uint32_t BATCH = 4096;
    std::vector<double> a(BATCH), p(BATCH);
    std::uint32_t differ = 0;
    double worst_ulps = 0.0;
    for (std::uint32_t first = 0; first < (1u << 24); first += BATCH) {
        for (std::uint32_t i = 0; i < BATCH; ++i) {
            const double u = static_cast<float>((first + i) * 0x1p-24);
            const double x = u * 16.0 - 8.0;
            a[i] = -x * x / 8.0;
        }
        entries().gauss_exp(a.data(), p.data(), BATCH);
        for (std::uint32_t i = 0; i < BATCH; ++i) {
            const double lib = std::exp(a[i]);
            const double ulp = std::nextafter(lib, 2.0) - lib;
            worst_ulps = std::max(worst_ulps, std::fabs(p[i] - lib) / ulp);
            if (accepted_draws(p[i]) == accepted_draws(lib)) {
                continue;
            }
            const auto rounded = static_cast<double>(std::exp(static_cast<long double>(a[i])));
            if (accepted_draws(p[i]) != accepted_draws(rounded)) {
                ++differ;
                ADD_FAILURE() << "u draw " << first + i << ": exp " << p[i] << ", library "
                              << lib << ", rounded " << rounded;
                ASSERT_LT(differ, 10u);
            }
        }
    }
    EXPECT_EQ(differ, 0u);
    // Decisions flip only beyond 32 ulp; the exp keeps well inside that.
    EXPECT_LE(worst_ulps, 4.0);
}

TEST_P(GaussTable, TablesAndGeneratorStatesMatchTheScalarBuild) {
    // Seeds 0 ... 99, a fresh process's unstarted generator, and random
    // 32-bit seeds; two tables in a row from each, so the second starts
    // wherever the first stopped in a block of trials.
    std::vector<mnru::uniform_generator> starts;
    starts.push_back({});  // not started: takes UNIFORM_START first
    std::mt19937 rng(29);
    for (std::uint32_t seed = 0; seed < 140; ++seed) {
        const std::uint32_t s = seed < 100 ? seed : static_cast<std::uint32_t>(rng());
        starts.push_back({mnru::seed_start(s).uniform, 1});
    }
    std::vector<float> fast(GAUSS_TABLE_SIZE);
    for (std::size_t n = 0; n < starts.size(); ++n) {
        SCOPED_TRACE("start " + std::to_string(n));
        mnru::uniform_generator slow_g = starts[n];
        mnru::uniform_generator fast_g = starts[n];
        for (int round = 0; round < 2; ++round) {
            const std::vector<float> slow = scalar_table(slow_g);
            mnru::build_gauss_table(fast.data(), fast_g, entries());
            ASSERT_EQ(std::memcmp(fast.data(), slow.data(), sizeof(float) * GAUSS_TABLE_SIZE), 0)
                << "table " << round;
            ASSERT_EQ(fast_g.state, slow_g.state) << "after table " << round;
            ASSERT_EQ(fast_g.started, slow_g.started);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, GaussTable, ::testing::ValuesIn(test_support::every_kernel()),
                         [](const ::testing::TestParamInfo<mnru::kernel>& info) {
                             return std::string(mnru::kernel_name(info.param));
                         });

}  // namespace
